/*
 * Changes the case of UTF-8 text and renders text as a quoted, escaped literal, decoding one
 * character at a time. Each case direction has two sorted constant tables, one of runs sharing an
 * offset and one of characters that grow to two or three; a decoded character is looked up there
 * and its mapping encoded again. Lower-casing also folds ASCII stretches directly and picks the
 * form of a capital sigma from the letters around it. Bytes that do not decode are copied by the
 * case functions and shown in hexadecimal by the quoting one.
 */
#include "common/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "wem/core/text.hpp"

namespace wem::unicode {

namespace {

// Code points first..last, every `stride`-th one, map to code point + delta.
struct CaseRun {
  // The binary search in `mapping_of` compares this member, so the runs of a table must stay in
  // ascending order of it.
  char32_t first;
  // Inclusive, and itself a mapped code point of the run.
  char32_t last;
  // 1 for a solid block, 2 where upper and lower case alternate. The characters a stride of 2
  // steps over are not mapped by the run. It must not be 0, since the lookup takes a remainder by
  // it.
  std::int32_t stride;
  // Signed, because mappings go both ways: U+0061 with -32 gives U+0041, and U+00FF with 121 gives
  // U+0178.
  std::int32_t delta;
};
// A code point whose mapped form is two or three code points (0 = none).
struct CaseFull {
  char32_t code_point;
  // Filled from the left. The first element must not be 0, because the callers of the lookup read
  // a leading 0 as "no mapping".
  char32_t mapped[3];
};

// Generated from the Unicode 14.0.0 character database with Python's
// str.upper and str.lower over every code point, which apply the full
// mappings (UnicodeData plus the unconditional SpecialCasing entries);
// regenerate rather than edit. For each of the two (f = str.upper, str.lower):
//   simple = [(c, ord(f(chr(c))) - c) for c in range(0x110000)
//             if not 0xD800 <= c <= 0xDFFF and f(chr(c)) != chr(c)
//             and len(f(chr(c))) == 1]
// joined, in code point order, into runs of equal delta and stride; the
// code points with longer results are listed one by one. The context rule of
// a word-final sigma is not applied: every capital sigma lowers to "σ".
// clang-format off
constexpr CaseRun upper_runs[] = {
    {0x0061, 0x007A, 1, -32},
    {0x00B5, 0x00B5, 1, 743},
    {0x00E0, 0x00F6, 1, -32},
    {0x00F8, 0x00FE, 1, -32},
    {0x00FF, 0x00FF, 1, 121},
    {0x0101, 0x012F, 2, -1},
    {0x0131, 0x0131, 1, -232},
    {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},
    {0x017F, 0x017F, 1, -300},
    {0x0180, 0x0180, 1, 195},
    {0x0183, 0x0185, 2, -1},
    {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},
    {0x0195, 0x0195, 1, 97},
    {0x0199, 0x0199, 1, -1},
    {0x019A, 0x019A, 1, 163},
    {0x019E, 0x019E, 1, 130},
    {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1},
    {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1},
    {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1},
    {0x01BF, 0x01BF, 1, 56},
    {0x01C5, 0x01C5, 1, -1},
    {0x01C6, 0x01C6, 1, -2},
    {0x01C8, 0x01C8, 1, -1},
    {0x01C9, 0x01C9, 1, -2},
    {0x01CB, 0x01CB, 1, -1},
    {0x01CC, 0x01CC, 1, -2},
    {0x01CE, 0x01DC, 2, -1},
    {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1},
    {0x01F2, 0x01F2, 1, -1},
    {0x01F3, 0x01F3, 1, -2},
    {0x01F5, 0x01F5, 1, -1},
    {0x01F9, 0x021F, 2, -1},
    {0x0223, 0x0233, 2, -1},
    {0x023C, 0x023C, 1, -1},
    {0x023F, 0x0240, 1, 10815},
    {0x0242, 0x0242, 1, -1},
    {0x0247, 0x024F, 2, -1},
    {0x0250, 0x0250, 1, 10783},
    {0x0251, 0x0251, 1, 10780},
    {0x0252, 0x0252, 1, 10782},
    {0x0253, 0x0253, 1, -210},
    {0x0254, 0x0254, 1, -206},
    {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202},
    {0x025B, 0x025B, 1, -203},
    {0x025C, 0x025C, 1, 42319},
    {0x0260, 0x0260, 1, -205},
    {0x0261, 0x0261, 1, 42315},
    {0x0263, 0x0263, 1, -207},
    {0x0265, 0x0265, 1, 42280},
    {0x0266, 0x0266, 1, 42308},
    {0x0268, 0x0268, 1, -209},
    {0x0269, 0x0269, 1, -211},
    {0x026A, 0x026A, 1, 42308},
    {0x026B, 0x026B, 1, 10743},
    {0x026C, 0x026C, 1, 42305},
    {0x026F, 0x026F, 1, -211},
    {0x0271, 0x0271, 1, 10749},
    {0x0272, 0x0272, 1, -213},
    {0x0275, 0x0275, 1, -214},
    {0x027D, 0x027D, 1, 10727},
    {0x0280, 0x0280, 1, -218},
    {0x0282, 0x0282, 1, 42307},
    {0x0283, 0x0283, 1, -218},
    {0x0287, 0x0287, 1, 42282},
    {0x0288, 0x0288, 1, -218},
    {0x0289, 0x0289, 1, -69},
    {0x028A, 0x028B, 1, -217},
    {0x028C, 0x028C, 1, -71},
    {0x0292, 0x0292, 1, -219},
    {0x029D, 0x029D, 1, 42261},
    {0x029E, 0x029E, 1, 42258},
    {0x0345, 0x0345, 1, 84},
    {0x0371, 0x0373, 2, -1},
    {0x0377, 0x0377, 1, -1},
    {0x037B, 0x037D, 1, 130},
    {0x03AC, 0x03AC, 1, -38},
    {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03C1, 1, -32},
    {0x03C2, 0x03C2, 1, -31},
    {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63},
    {0x03D0, 0x03D0, 1, -62},
    {0x03D1, 0x03D1, 1, -57},
    {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54},
    {0x03D7, 0x03D7, 1, -8},
    {0x03D9, 0x03EF, 2, -1},
    {0x03F0, 0x03F0, 1, -86},
    {0x03F1, 0x03F1, 1, -80},
    {0x03F2, 0x03F2, 1, 7},
    {0x03F3, 0x03F3, 1, -116},
    {0x03F5, 0x03F5, 1, -96},
    {0x03F8, 0x03F8, 1, -1},
    {0x03FB, 0x03FB, 1, -1},
    {0x0430, 0x044F, 1, -32},
    {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1},
    {0x048B, 0x04BF, 2, -1},
    {0x04C2, 0x04CE, 2, -1},
    {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x052F, 2, -1},
    {0x0561, 0x0586, 1, -48},
    {0x10D0, 0x10FA, 1, 3008},
    {0x10FD, 0x10FF, 1, 3008},
    {0x13F8, 0x13FD, 1, -8},
    {0x1C80, 0x1C80, 1, -6254},
    {0x1C81, 0x1C81, 1, -6253},
    {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242},
    {0x1C85, 0x1C85, 1, -6243},
    {0x1C86, 0x1C86, 1, -6236},
    {0x1C87, 0x1C87, 1, -6181},
    {0x1C88, 0x1C88, 1, 35266},
    {0x1D79, 0x1D79, 1, 35332},
    {0x1D7D, 0x1D7D, 1, 3814},
    {0x1D8E, 0x1D8E, 1, 35384},
    {0x1E01, 0x1E95, 2, -1},
    {0x1E9B, 0x1E9B, 1, -59},
    {0x1EA1, 0x1EFF, 2, -1},
    {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8},
    {0x1F20, 0x1F27, 1, 8},
    {0x1F30, 0x1F37, 1, 8},
    {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8},
    {0x1F60, 0x1F67, 1, 8},
    {0x1F70, 0x1F71, 1, 74},
    {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100},
    {0x1F78, 0x1F79, 1, 128},
    {0x1F7A, 0x1F7B, 1, 112},
    {0x1F7C, 0x1F7D, 1, 126},
    {0x1FB0, 0x1FB1, 1, 8},
    {0x1FBE, 0x1FBE, 1, -7205},
    {0x1FD0, 0x1FD1, 1, 8},
    {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7},
    {0x214E, 0x214E, 1, -28},
    {0x2170, 0x217F, 1, -16},
    {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26},
    {0x2C30, 0x2C5F, 1, -48},
    {0x2C61, 0x2C61, 1, -1},
    {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792},
    {0x2C68, 0x2C6C, 2, -1},
    {0x2C73, 0x2C73, 1, -1},
    {0x2C76, 0x2C76, 1, -1},
    {0x2C81, 0x2CE3, 2, -1},
    {0x2CEC, 0x2CEE, 2, -1},
    {0x2CF3, 0x2CF3, 1, -1},
    {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264},
    {0x2D2D, 0x2D2D, 1, -7264},
    {0xA641, 0xA66D, 2, -1},
    {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1},
    {0xA733, 0xA76F, 2, -1},
    {0xA77A, 0xA77C, 2, -1},
    {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1},
    {0xA791, 0xA793, 2, -1},
    {0xA794, 0xA794, 1, 48},
    {0xA797, 0xA7A9, 2, -1},
    {0xA7B5, 0xA7C3, 2, -1},
    {0xA7C8, 0xA7CA, 2, -1},
    {0xA7D1, 0xA7D1, 1, -1},
    {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1},
    {0xAB53, 0xAB53, 1, -928},
    {0xAB70, 0xABBF, 1, -38864},
    {0xFF41, 0xFF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40},
    {0x104D8, 0x104FB, 1, -40},
    {0x10597, 0x105A1, 1, -39},
    {0x105A3, 0x105B1, 1, -39},
    {0x105B3, 0x105B9, 1, -39},
    {0x105BB, 0x105BC, 1, -39},
    {0x10CC0, 0x10CF2, 1, -64},
    {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32},
    {0x1E922, 0x1E943, 1, -34},
};
// Ascending by code point, as the binary search needs. No entry is also mapped by a run: U+1F52
// lies between the ends of the run U+1F51..U+1F57, but the stride of 2 steps over it. Example:
// U+00DF becomes U+0053 U+0053, "SS".
constexpr CaseFull upper_full[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}},
    {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}},
    {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}},
    {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}},
    {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}},
    {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}},
    {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}},
    {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}},
    {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}},
    {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}},
    {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}},
    {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}},
    {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}},
    {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}},
    {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}},
    {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}},
    {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}},
    {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}},
    {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}},
    {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}},
    {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}},
    {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}},
    {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}},
    {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}},
    {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}},
    {0xFB17, {0x0544, 0x053D, 0x0000}},
};
// Not simply the upper table reversed: several characters can share one partner. U+212A (the
// Kelvin sign) lowers to U+006B, "k", while "k" uppers to the plain U+004B.
constexpr CaseRun lower_runs[] = {
    {0x0041, 0x005A, 1, 32},
    {0x00C0, 0x00D6, 1, 32},
    {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},
    {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1},
    {0x014A, 0x0176, 2, 1},
    {0x0178, 0x0178, 1, -121},
    {0x0179, 0x017D, 2, 1},
    {0x0181, 0x0181, 1, 210},
    {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 1, 205},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79},
    {0x018F, 0x018F, 1, 202},
    {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211},
    {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211},
    {0x019D, 0x019D, 1, 213},
    {0x019F, 0x019F, 1, 214},
    {0x01A0, 0x01A4, 2, 1},
    {0x01A6, 0x01A6, 1, 218},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 1, 218},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 1, 217},
    {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 219},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 1, 2},
    {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1},
    {0x01F1, 0x01F1, 1, 2},
    {0x01F2, 0x01F4, 2, 1},
    {0x01F6, 0x01F6, 1, -97},
    {0x01F7, 0x01F7, 1, -56},
    {0x01F8, 0x021E, 2, 1},
    {0x0220, 0x0220, 1, -130},
    {0x0222, 0x0232, 2, 1},
    {0x023A, 0x023A, 1, 10795},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, 1, -163},
    {0x023E, 0x023E, 1, 10792},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, 1, -195},
    {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71},
    {0x0246, 0x024E, 2, 1},
    {0x0370, 0x0372, 2, 1},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038A, 1, 37},
    {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},
    {0x0391, 0x03A1, 1, 32},
    {0x03A3, 0x03AB, 1, 32},
    {0x03CF, 0x03CF, 1, 8},
    {0x03D8, 0x03EE, 2, 1},
    {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, 1, -7},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80},
    {0x0410, 0x042F, 1, 32},
    {0x0460, 0x0480, 2, 1},
    {0x048A, 0x04BE, 2, 1},
    {0x04C0, 0x04C0, 1, 15},
    {0x04C1, 0x04CD, 2, 1},
    {0x04D0, 0x052E, 2, 1},
    {0x0531, 0x0556, 1, 48},
    {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264},
    {0x10CD, 0x10CD, 1, 7264},
    {0x13A0, 0x13EF, 1, 38864},
    {0x13F0, 0x13F5, 1, 8},
    {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},
    {0x1E00, 0x1E94, 2, 1},
    {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1},
    {0x1F08, 0x1F0F, 1, -8},
    {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8},
    {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9},
    {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8},
    {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112},
    {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126},
    {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517},
    {0x212A, 0x212A, 1, -8383},
    {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28},
    {0x2160, 0x216F, 1, 16},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2F, 1, 48},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814},
    {0x2C64, 0x2C64, 1, -10727},
    {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780},
    {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, 1, -10815},
    {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA69A, 2, 1},
    {0xA722, 0xA72E, 2, 1},
    {0xA732, 0xA76E, 2, 1},
    {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332},
    {0xA77E, 0xA786, 2, 1},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, 1, -42280},
    {0xA790, 0xA792, 2, 1},
    {0xA796, 0xA7A8, 2, 1},
    {0xA7AA, 0xA7AA, 1, -42308},
    {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305},
    {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282},
    {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928},
    {0xA7B4, 0xA7C2, 2, 1},
    {0xA7C4, 0xA7C4, 1, -48},
    {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384},
    {0xA7C7, 0xA7C9, 2, 1},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 2, 1},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},
    {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39},
    {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64},
    {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},
};
// The single character whose lower case is longer: U+0130 becomes "i" followed by the combining
// dot U+0307, so two bytes of input give three bytes of output.
constexpr CaseFull lower_full[] = {
    {0x0130, {0x0069, 0x0307, 0x0000}},
};
// clang-format on

void append_utf8(std::string& out, char32_t c) {
  // There is no range or surrogate check here: `c` must be a valid code point. The callers pass
  // table results or the final sigma constant.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes carry 5 + 6 bits: U+03A3 gives 0xC0 | 0x0E = 0xCE and 0x80 | 0x23 = 0xA3.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: U+FB01 gives 0xEF 0xAC 0x81.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Four bytes carry 3 + 6 + 6 + 6 bits: U+10428 gives 0xF0 0x90 0x90 0xA8.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the first character of non-empty `text`; size 0 when the bytes are
// not a valid (shortest-form, non-surrogate) UTF-8 sequence.
struct Decoded {
  char32_t code_point = 0;
  // Bytes taken, 1 to 4. Callers must test for 0 before they advance by it, or their loops would
  // stand still.
  std::size_t size = 0;
};
Decoded decode_first(std::string_view text) {
  // Where plain char is signed, bytes from 0x80 up would be negative and pass the ASCII test
  // below, hence the cast.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The high bits of the first byte give the length: 110 for two bytes, 1110 for three, 11110 for
  // four. The bits left over start the code point, and `min` is the smallest value that needs that
  // many bytes, for the shortest-form test at the end.
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80..0xBF) with no first byte before it, or a byte from 0xF8 up.
    return {};
  }
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
  if (text.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six low bits: for 0xCE 0xA3, 0x0E shifted left by 6 is 0x380,
    // and with 0x23 it becomes 0x3A3.
    c = (c << 6) | (b & 0x3F);
  }
  // These have the right bit pattern but are still not UTF-8: 0xC0 0x80 is an overlong 0, 0xED
  // 0xA0 0x80 is the surrogate U+D800, and 0xF4 0x90 0x80 0x80 is 0x110000, one past the last code
  // point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, size};
}

// Characters that would not show, or would disturb the line, in an error
// message: controls, separators other than the plain space, and invisible
// formatting characters.
bool is_unprintable(char32_t cp) {
  // The ASCII controls, then DELETE together with the controls U+0080..U+009F. The plain space,
  // 0x20, counts as printable.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return true;
  // Spaces of various widths, then the zero-width characters and the left-to-right and
  // right-to-left marks.
  if (cp >= 0x2000 && cp <= 0x200F) return true;
  // Line and paragraph separators, which could break a one-line message, and the direction
  // embeddings and overrides, which could make it display in another order than it is stored.
  if (cp >= 0x2028 && cp <= 0x202F) return true;
  if (cp >= 0x205F && cp <= 0x206F) return true;
  if (cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  return false;
}

void append_code_point_escape(std::string& out, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(value));
  out += buf;
}

// The mapping of `c` by one pair of tables: its characters (up to three,
// the rest 0), or all 0 when the tables leave `c` as it is.
template <std::size_t Runs, std::size_t Full>
std::array<char32_t, 3> mapping_of(char32_t c, const CaseRun (&runs)[Runs],
                                   const CaseFull (&full)[Full]) {
  // Finds the first entry not below `c`, which is the entry for `c` itself or proof that there is
  // none. The equality test that follows is needed because the search also stops at the next
  // larger code point.
  const auto* longer =
      std::lower_bound(std::begin(full), std::end(full), c,
                       [](const CaseFull& e, char32_t cp) { return e.code_point < cp; });
  if (longer != std::end(full) && longer->code_point == c)
    return {longer->mapped[0], longer->mapped[1], longer->mapped[2]};
  // The last run starting at or before c is the only one that can hold it:
  // runs never overlap.
  const auto* run = std::upper_bound(std::begin(runs), std::end(runs), c,
                                     [](char32_t cp, const CaseRun& r) { return cp < r.first; });
  // When `c` lies before the first run there is no run to step back to; in the upper table that
  // holds for everything below U+0061.
  if (run != std::begin(runs)) {
    --run;
    // Being inside the span is not enough, the stride must also land on `c`. In the run
    // U+0101..U+012F with stride 2 and delta -1, U+0101 is 0 steps in and maps to U+0100, while
    // U+0102 is 1 past the start, leaves a remainder and stays unmapped. The delta is added in
    // signed arithmetic, as it may be negative.
    if (c <= run->last && (c - run->first) % static_cast<char32_t>(run->stride) == 0)
      return {static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta), 0, 0};
  }
  return {0, 0, 0};
}

// Appends the mapping of the first character of `text` by one pair of tables
// and returns how many bytes of `text` that character took.
template <std::size_t Runs, std::size_t Full>
std::size_t append_mapped_first(std::string& out, std::string_view text,
                                const CaseRun (&runs)[Runs], const CaseFull (&full)[Full]) {
  const Decoded d = decode_first(text);
  // A byte that does not decode is copied as it is and counts as one, so the caller moves on and
  // decoding can pick up again at the next byte.
  if (d.size == 0) {
    out.push_back(text[0]);
    return 1;
  }
  const auto mapped = mapping_of(d.code_point, runs, full);
  // A leading 0 can stand for "unchanged" because no table entry maps to U+0000. A null character
  // in the text is itself unmapped, so it takes this path and is copied.
  if (mapped[0] == 0) {
    out.append(text.substr(0, d.size));
    return d.size;
  }
  // The zeros after a shorter mapping are padding and must not be written as null characters.
  for (char32_t m : mapped)
    if (m != 0) append_utf8(out, m);
  return d.size;
}

// A letter with case: one that a mapping changes. (Letters that are lower
// case by nature but have no mapping, such as "ª", are not counted; they
// are rare next to a capital sigma.)
bool is_cased(char32_t c) {
  // Both directions are asked, since a letter usually changes in just one: "A" by the lower
  // tables, "a" by the upper ones. A digit changes in neither and is not cased.
  return mapping_of(c, lower_runs, lower_full)[0] != 0 ||
         mapping_of(c, upper_runs, upper_full)[0] != 0;
}

// Characters that a word's case ignores: apostrophes, periods, colons and
// middle dots inside words, combining marks, modifier letters and symbols,
// and invisible format characters (the common members of the class).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case U'^':
    case U'`':
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027: return true;
    default: break;
  }
  // Both ends of each pair belong to the range.
  constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x02B0, 0x036F}, {0x0483, 0x0489}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
      {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The first character of `text` that is not case-ignorable is cased; bytes
// that are not UTF-8 end the search.
bool cased_after(std::string_view text) {
  // Running out of text, or holding nothing but ignorable characters, counts as no cased letter.
  // For "'s" the apostrophe is skipped and the "s" answers true; for ". A" the period is skipped
  // and the space answers false.
  while (!text.empty()) {
    const Decoded d = decode_first(text);
    if (d.size == 0) return false;
    // The ignorable test has to come first: U+0345 is a combining mark that also has an upper-case
    // mapping, so `is_cased` would accept it where it should be skipped.
    if (!is_case_ignorable(d.code_point)) return is_cased(d.code_point);
    text.remove_prefix(d.size);
  }
  return false;
}

// The same, looking backwards from the end of `text`.
bool cased_before(std::string_view text) {
  while (!text.empty()) {
    // Steps back over continuation bytes to the start of the last character. It looks at no more
    // than four bytes, the longest a UTF-8 sequence can be, so a long run of stray continuation
    // bytes does not send it far back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_first(text.substr(start));
    // The decoded character must reach exactly to the end of the text. In "a" followed by a stray
    // 0x80 the search starts at "a", which decodes to one byte where two remain, so the answer is
    // false. Size 0, for undecodable bytes, differs as well.
    if (d.size != text.size() - start) return false;
    if (!is_case_ignorable(d.code_point)) return is_cased(d.code_point);
    text.remove_suffix(d.size);
  }
  return false;
}

// Two bytes in UTF-8, 0xCE 0xA3; its size is used to step over the sigma.
constexpr std::string_view capital_sigma_utf8 = "\u03A3";
// Kept outside the tables, which map a code point without its context: there U+03A3 lowers to
// U+03C3. In upper case both small forms return to U+03A3.
constexpr char32_t final_sigma = 0x03C2;

// A capital sigma at `at` of `text` ends a word: a cased letter stands
// before it and none after it (case-ignorable characters between them do
// not count). It then lower-cases to the final form.
bool ends_word(std::string_view text, std::size_t at) {
  // The sigma itself is left out of both halves, since it is cased and would answer for itself. In
  // "ΟΔΟΣ." the "Ο" stands before it and just a period after it, so it ends a word; a "Σ" standing
  // alone has no letter before it and does not.
  return cased_before(text.substr(0, at)) &&
         !cased_after(text.substr(at + capital_sigma_utf8.size()));
}

}  // namespace

// `text` must not be empty, because its first byte is read unchecked. The result counts bytes
// read, not bytes appended: for "ß" it appends "SS" and returns 2, and the caller goes on with the
// rest of the text from there.
std::size_t append_upper_first(std::string& out, std::string_view text) {
  return append_mapped_first(out, text, upper_runs, upper_full);
}

// Appends to what `out` already holds. `text` must not be a view into `out`, because growing `out`
// can move its buffer while `text` is still being read. The result may be longer or shorter in
// bytes than the input, so positions in one do not carry over to the other.
void append_lower(std::string& out, std::string_view text) {
  std::size_t i = 0;
  // Each branch moves `i` forward by at least one byte, also on malformed input, so the loop ends.
  while (i < text.size()) {
    // Runs of ASCII, the common case, are copied and folded in one go.
    std::size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      // Folding starts at the old end of `out`, so text the caller put there earlier keeps its
      // case.
      const std::size_t start = out.size();
      out.append(text, i, ascii - i);
      for (std::size_t k = start; k < out.size(); ++k) out[k] = ascii_lower(out[k]);
      i = ascii;
    } else if (text.substr(i).starts_with(capital_sigma_utf8) && ends_word(text, i)) {
      // The test for a word's end looks at the original `text`, not at `out`, so the sigma's
      // neighbours are seen before lower-casing. "ΣΣ" gives "σς": the first has no letter before
      // it, the second has one before and none after.
      append_utf8(out, final_sigma);
      i += capital_sigma_utf8.size();
    } else {
      // Takes one non-ASCII character, or one undecodable byte. A sigma that does not end a word
      // comes here too and gets U+03C3 from the table.
      i += append_mapped_first(out, text.substr(i), lower_runs, lower_full);
    }
  }
}

// Escapes what would be invisible or ambiguous and leaves other characters, non-ASCII letters
// included, as they are. Empty text gives just the two quotes.
std::string quoted(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping: the text and its two quotes. Escapes make the string grow
  // beyond this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_first(text.substr(i));
    // One bad byte is written as "\x" and two hexadecimal digits, then decoding restarts at the
    // next byte. This keeps a raw byte 0xFF, shown as "\xff", apart from the valid character
    // U+00FF, which is shown as itself.
    if (d.size == 0) {
      char buf[8];
      // Without the cast a negative char would be widened with its sign and print as eight digits,
      // more than the buffer holds.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (d.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_unprintable(d.code_point))
          append_code_point_escape(out, static_cast<std::uint32_t>(d.code_point));
        else
          out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace wem::unicode
