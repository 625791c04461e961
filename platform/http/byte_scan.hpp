#pragma once
// Bulk scans over the bytes of a request head, sixteen at a time with SSE2 (always there on
// x86-64), with the plain byte-at-a-time loop beside each: the parser can be told to use the
// plain one, and the fuzzer checks that both find the same ends.
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KESTRIN_BULK_SCAN 1
#endif

#include "platform/http/char_classes.hpp"

namespace kestrin::http::scan {

// The first byte of [p, end) that a field value may not hold (a control other than HTAB, or
// DEL; CR ends the value), or end.
inline const char* fieldValuePlain(const char* p, const char* end) noexcept {
  while (p < end && chars::isFieldValueByte(*p)) ++p;
  return p;
}

// The first blank, CR or LF in [p, end), which ends a request-target, or end.
inline const char* targetPlain(const char* p, const char* end) noexcept {
  while (p < end && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  return p;
}

// The first byte of [p, end) that is not a tchar, which ends a field name, or end.
inline const char* tokenPlain(const char* p, const char* end) noexcept {
  while (p < end && chars::isToken(*p)) ++p;
  return p;
}

#ifdef KESTRIN_BULK_SCAN

namespace detail {
inline int firstSet(unsigned mask) noexcept { return __builtin_ctz(mask); }
}  // namespace detail

inline const char* fieldValueBulk(const char* p, const char* end) noexcept {
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned bytes <= 0x1F are those that the unsigned minimum with 0x1F leaves unchanged.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, tab), control), _mm_cmpeq_epi8(bytes, del));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if (mask != 0) return p + detail::firstSet(mask);
    p += 16;
  }
  return fieldValuePlain(p, end);
}

inline const char* targetBulk(const char* p, const char* end) noexcept {
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, blank), _mm_cmpeq_epi8(bytes, cr)), _mm_cmpeq_epi8(bytes, lf));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + detail::firstSet(mask);
    p += 16;
  }
  return targetPlain(p, end);
}

namespace detail {
// Bytes strictly between low and high, as signed bytes: every byte from 0x80 up is outside.
inline __m128i between(__m128i bytes, char low, char high) noexcept {
  return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(low)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(high)));
}
}  // namespace detail

// tchar is every visible ASCII byte (0x21-0x7E) but the delimiters "(),/:;<=>?@[\]{} and DQUOTE.
inline const char* tokenBulk(const char* p, const char* end) noexcept {
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i delimiter = _mm_or_si128(detail::between(bytes, 0x27, 0x2A),                // ( )
                                     detail::between(bytes, 0x39, 0x41));               // : ; < = > ? @
    delimiter = _mm_or_si128(delimiter, detail::between(bytes, 0x5A, 0x5E));            // [ \ ]
    delimiter = _mm_or_si128(delimiter, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
    delimiter = _mm_or_si128(delimiter, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')));
    delimiter = _mm_or_si128(delimiter, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')));
    delimiter = _mm_or_si128(delimiter, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('{')));
    delimiter = _mm_or_si128(delimiter, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('}')));
    const __m128i token = _mm_andnot_si128(delimiter, detail::between(bytes, 0x20, 0x7F));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(token)) ^ 0xFFFFu;
    if (mask != 0) return p + detail::firstSet(mask);
    p += 16;
  }
  return tokenPlain(p, end);
}

#else

inline const char* tokenBulk(const char* p, const char* end) noexcept { return tokenPlain(p, end); }
inline const char* fieldValueBulk(const char* p, const char* end) noexcept { return fieldValuePlain(p, end); }
inline const char* targetBulk(const char* p, const char* end) noexcept { return targetPlain(p, end); }

#endif

}  // namespace kestrin::http::scan
