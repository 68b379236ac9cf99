// UTF-8 as every tool checks and writes it: one rule for what is
// well-formed (shared by the record's reader, the events' JSON and the
// escapes), and one encoder.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence that starts at `p` (before
// `end`), 0 when there is none: overlong forms, surrogates and values past
// U+10FFFF are not UTF-8. An ASCII byte is a sequence of one.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// The same at byte `i` of `text`.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i);

// Appends the code point `code` (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, unsigned code);
