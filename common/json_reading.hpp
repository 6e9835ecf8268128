#pragma once
// Pieces the strict JSON readers share (requests, settings files, page records): where reading
// stopped, and how a failure text names the value it found, in the words serde-style readers use.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace json_reading {

// nlohmann's SAX callbacks are not told where the lexer stands. This iterator publishes how far
// the lexer has read, so that a reader's own errors (duplicate field, wrong type) carry a position.
class TrackingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** track) : m_p(p), m_track(track) {}
  reference operator*() const { return *m_p; }
  TrackingIterator& operator++() {
    ++m_p;
    *m_track = m_p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return m_p == other.m_p; }
  bool operator!=(const TrackingIterator& other) const { return m_p != other.m_p; }

private:
  const char* m_p;
  const char** m_track;
};

// " at line {} column {}" for the byte before `at` (the last one read); lines count from 1.
std::string position_suffix(std::string_view text, std::size_t at);

// A string in double quotes with \0 \t \r \n \" \\ and the other control characters (C0, DEL and
// C1) escaped, the latter as \u{hex}; everything else as it is.
std::string debug_quoted(std::string_view s);

// Shortest round-trip digits in plain decimal notation (never an exponent), with ".0" when no
// decimal point came out: 1.5, 1000.0, 0.0000001.
std::string float_text(double v);

// A found value as "invalid type: {}, expected {}" names it: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "null", "sequence", "map".
std::string describe_found(const nlohmann::json& v);

} // namespace json_reading
