#pragma once
#include "common/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>

namespace platform {

// One answer for the page, carried as JSON text so that a record keeps the field order it was
// written in (nlohmann's objects would sort the keys on the way).
class PageValue {
public:
  // Any JSON value, written in the compact form.
  template <typename T>
  PageValue(T&& value) // NOLINT: implicit, so replies read like reply(true, "text")
      : m_text(json_writer::compact(nlohmann::json(std::forward<T>(value)))) {}

  // JSON text that is already in its final form.
  static PageValue from_text(std::string text) {
    PageValue v(nullptr);
    v.m_text = std::move(text);
    return v;
  }

  const std::string& text() const { return m_text; }
  nlohmann::json parsed() const { return nlohmann::json::parse(m_text, nullptr, false); }

private:
  std::string m_text;
};

// Settles one page call exactly once: ok with a success value, or not ok with a JSON string.
using PageReply = std::function<void(bool ok, PageValue value)>;

} // namespace platform
