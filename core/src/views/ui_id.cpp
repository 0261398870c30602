// The one identifier rule of the UI documents, apart from the documents so
// that the readers of other requests (measure ids) can use it alone.
#include "wem/core/text.hpp"
#include "wem/core/ui.hpp"

namespace wem {

namespace ui {

bool valid_ui_id(std::string_view id) {
  if (id.empty() || id.size() > max_ui_id_bytes) return false;
  if (trim_white_space(id).size() != id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

}  // namespace ui

}  // namespace wem
