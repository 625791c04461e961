/*
 * Collects one answer in memory: setHeader fills slots, writeHeader and write settle the status,
 * and write gathers the body. Lookups and sorting stop at fieldCount_, so slots left from an
 * earlier answer stay invisible. reset rewinds that count and the status, making the object ready
 * for the next answer.
 */
#include "platform/http/response_writer.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace kestrin::http {

const ResponseWriter::Field* ResponseWriter::findHeader(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < fieldCount_; ++i)
    if (text::ascii::equalsIgnoringCase(fields_[i].name, name)) return &fields_[i];
  return nullptr;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (auto* existing = const_cast<Field*>(findHeader(name))) {
    existing->value.assign(value);
    return;
  }
  if (fieldCount_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[fieldCount_++];
  field.name.assign(name);
  field.value.assign(value);
}

void ResponseWriter::writeHeader(int status) noexcept {
  if (statusWritten_) return;
  status_ = status;
  statusWritten_ = true;
}

std::size_t ResponseWriter::write(std::string_view bytes) {
  // Body bytes, even an empty write, fix the status at its current value, so a later
  // writeHeader(404) leaves 200 in place.
  statusWritten_ = true;
  body_.append(bytes);
  return bytes.size();
}

std::vector<const ResponseWriter::Field*> ResponseWriter::sortedHeaders() const {
  std::vector<const Field*> sorted;
  sorted.reserve(fieldCount_);
  for (std::size_t i = 0; i < fieldCount_; ++i) sorted.push_back(&fields_[i]);
  // This order is by byte and case-sensitive, unlike findHeader: "X-A" sorts before "a".
  std::sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
  return sorted;
}

void ResponseWriter::reset() noexcept {
  // Storage is kept for reuse up to a size no ordinary answer exceeds; a long redirect's
  // location and body go back at once.
  constexpr std::size_t kept = 64 * 1024;
  // Slots past fieldCount_ were already trimmed by the reset that retired them.
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (fields_[i].value.capacity() > kept) std::string().swap(fields_[i].value);
  }
  fieldCount_ = 0;
  status_ = 200;
  statusWritten_ = false;
  body_.clear();
  if (body_.capacity() > kept) std::string().swap(body_);
}

}  // namespace kestrin::http
