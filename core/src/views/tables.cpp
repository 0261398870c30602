#include "wem/core/tables.hpp"

#include <string>

namespace wem {

// A request body may carry text after its object; it is not examined.
WEM_RECORD_READER(TableCatalogRequest, ignore)
WEM_RECORD_READER(TableRowsRequest, ignore)
WEM_RECORD_READER(TableSummaryRequest, ignore)

WEM_RECORD_WRITERS(TableColumn)
WEM_RECORD_WRITERS(TableSource)
WEM_RECORD_WRITERS(TableDefinition)
WEM_RECORD_WRITERS(TableCatalogResponse)
WEM_RECORD_WRITERS(TableCell)
WEM_RECORD_WRITERS(TableDataRow)
WEM_RECORD_WRITERS(TableRowsResponse)
WEM_RECORD_WRITERS(TableSummaryRow)
WEM_RECORD_WRITERS(TableSummaryResponse)

std::string TableSort::serialize() const { return json::to_json(*this); }

namespace tables {

std::string default_table_axis() { return "elapsed"; }

}  // namespace tables
}  // namespace wem
