// The metadata module's text helpers, in one place: UTF-8 out, 8-bit text in
// (UTF-8 first, then the ANSI code page), UTF-16LE bytes both ways, prefix,
// suffix and part tests, and the integer formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace meta {

// UTF-8 bytes of a wide string (no terminating zero of its own).
std::string ToUtf8(const std::wstring& text);
// 8-bit text as a wide string: UTF-8 when the bytes are valid UTF-8, else the
// system ANSI code page; trailing zero characters removed. A negative length
// means the text ends at its first zero byte; null or length 0 gives "".
std::wstring FromBytes(const void* data, std::ptrdiff_t length);
// The UTF-16LE code units of a wide string as bytes, without a terminator.
std::string ToUtf16Le(const std::wstring& text);
// UTF-16LE bytes as a wide string: an odd last byte and trailing zero
// characters (the terminator writers add) dropped; on a 32-bit wchar_t,
// surrogate pairs joined and a lone surrogate made U+FFFD.
std::wstring FromUtf16Le(const std::string& bytes);
// Exact, case-sensitive; an empty prefix, suffix or part always matches.
bool StartsWith(std::wstring_view text, std::wstring_view prefix);
bool EndsWith(std::wstring_view text, std::wstring_view suffix);
bool Contains(std::wstring_view text, std::wstring_view part);
// Decimal text of a number ("-1", "0", "52").
std::wstring Num(std::int64_t n);

}  // namespace meta
