#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::http {

// The response being built by a handler: its own headers, a status and the body. The server
// completes it (Date, Content-Length, Content-Type, Connection) once the handler returns.
class ResponseWriter {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Sets a header, replacing any earlier value of the same name (names compare without regard to case).
  void setHeader(std::string_view name, std::string_view value);
  const Field* findHeader(std::string_view name) const noexcept;
  bool hasHeader(std::string_view name) const noexcept { return findHeader(name) != nullptr; }

  // The first status written wins; a handler that writes none answers 200.
  void writeHeader(int status) noexcept;
  std::size_t write(std::string_view bytes);

  int status() const noexcept { return status_; }
  std::string_view body() const noexcept { return body_; }
  // The handler's headers, sorted by name.
  std::vector<const Field*> sortedHeaders() const;
  std::size_t headerCount() const noexcept { return fieldCount_; }
  const Field& header(std::size_t index) const noexcept { return fields_[index]; }

  // Clears it for the next request while keeping its storage.
  void reset() noexcept;

 private:
  std::vector<Field> fields_;  // the first fieldCount_ are in use; the rest keep their capacity
  std::size_t fieldCount_ = 0;
  int status_ = 200;
  bool statusWritten_ = false;
  std::string body_;
};

}  // namespace kestrin::http
