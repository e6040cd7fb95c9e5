#include "internal/errors/quote.h"

#include <cstdint>

namespace kesh::errors {

namespace {

// Decodes one UTF-8 sequence at text[i]. Returns its length and the code point, or length 0 for an invalid byte
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t DecodeRune(std::string_view text, size_t i, uint32_t& rune) {
    // Precondition: i < text.size(). Both callers only call with i inside the text.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    size_t len;
    uint32_t min;
    // Lead bytes 0xC0 and 0xC1 fall to the invalid branch, since they could only start overlong
    // two-byte forms; bytes above 0xF4 would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        // The rune starts with the payload bits of the lead byte, and each continuation byte
        // shifts in six more.
        len = 2, min = 0x80, rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, rune = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, rune = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. Its continuation bytes are then
    // rejected one by one on later calls, because none of them is a lead byte.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms. For example, E0 80 AF decodes to 0x2F, which is below
    // 0x800, so the result is 0.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return len;
}

// Code points above ASCII that are not shown as they are: C1 controls, spaces other than the blank, format
// characters, line and paragraph separators, the byte-order mark and non-characters.
bool IsPrintableNonAscii(uint32_t r) {
    if (r < 0xA0) return false;
    if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
    // Masking with 0xFFFE matches the last two code points of every plane, not only U+FFFE and
    // U+FFFF.
    if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
    if (r >= 0xE0000 && r <= 0xE007F) return false;
    return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
    // Hex digits go out from high to low, and only the low digits*4 bits are written. For example,
    // value 0x7F with 2 digits gives shift 4 → '7', then shift 0 → 'f'.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    // The two extra bytes are for the quotes; escapes can still make the result grow past this.
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        uint32_t rune = 0;
        const size_t len = DecodeRune(text, i, rune);
        // Only the offending byte is escaped and skipped, so the bytes after a broken lead are
        // examined afresh. This is how "\xff\xc3" becomes two \xHH escapes.
        if (len == 0) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        // Named escapes are tested before the generic control case, so a line feed comes out as \n
        // and not \x0a.
        switch (rune) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                // These are single-byte code points, so two hex digits always hold them; DEL is
                // included here.
                if (rune < 0x20 || rune == 0x7F) {
                    out += "\\x";
                    AppendHex(out, rune, 2);
                } else if (rune < 0x80 || IsPrintableNonAscii(rune)) {
                    // Printable characters are copied as their original bytes, not re-encoded.
                    out.append(text.substr(i, len));
                } else if (rune <= 0xFFFF) {
                    out += "\\u";
                    AppendHex(out, rune, 4);
                } else {
                    out += "\\U";
                    AppendHex(out, rune, 8);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string ToValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t rune = 0;
        const size_t len = DecodeRune(text, i, rune);
        if (len == 0) {
            // One U+FFFD per invalid byte, not per broken sequence.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace kesh::errors
