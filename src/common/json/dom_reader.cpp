#include "common/json/dom_reader.hpp"

#include <simdjson.h>

#include <memory>
#include <vector>

#include "common/json/any.hpp"

namespace zelk::json {

namespace {

// Deeper documents than this are left to today's reader, whose own limit (kMaxDepth) is higher,
// so simdjson never accepts what that reader refuses for its depth.
constexpr std::size_t kDomMaxDepth = 512;

// A parser keeps the buffers of the largest text it read: some times that text's size in tape,
// strings and indexes. After a text larger than this (a whole site) they are given back, so a
// site answer does not hold its parse's memory until the next one.
constexpr std::size_t kKeepParserBelow = 1 << 20;

// One parser per level of nesting on this thread: a decoding that runs inside another (a
// self-decoding type reading its own text) must not overwrite the enclosing document.
struct ParserPool {
  std::vector<std::unique_ptr<simdjson::dom::parser>> parsers;
  int inUse = 0;
};
thread_local ParserPool pool;

struct Span {
  std::string_view text;
  DomCursor at;
};
thread_local std::vector<Span> spans;

}  // namespace

DomDocument::DomDocument(std::string_view text) {
  if (pool.inUse >= 8) return;  // deep nesting of self-decoding types: leave it to Reader
  level_ = pool.inUse++;
  if (static_cast<std::size_t>(level_) >= pool.parsers.size()) pool.parsers.resize(static_cast<std::size_t>(level_) + 1);
  auto& slot = pool.parsers[static_cast<std::size_t>(level_)];
  if (!slot) {
    auto p = std::make_unique<simdjson::dom::parser>();
    if (p->allocate(4096, kDomMaxDepth) != simdjson::SUCCESS) return;
    slot = std::move(p);
  }
  simdjson::dom::parser& parser = *slot;
  if (parser.parse(text.data(), text.size(), true).error() != simdjson::SUCCESS) {
    if (text.size() > kKeepParserBelow) slot.reset();
    return;
  }
  tape_.tape = parser.doc.tape.get();
  tape_.strings = parser.doc.string_buf.get();
  tape_.structurals = parser.implementation->structural_indexes.get();
  tape_.structuralCount = parser.implementation->n_structural_indexes;
  tape_.text = text;
  ok_ = true;
}

DomDocument::~DomDocument() {
  if (level_ < 0) return;
  std::erase_if(spans, [&](const Span& s) { return s.at.doc == &tape_; });
  if (tape_.text.size() > kKeepParserBelow) pool.parsers[static_cast<std::size_t>(level_)].reset();
  --pool.inUse;
}

void rememberSpan(std::string_view text, const DomCursor& at) {
  if (spans.size() < 64) spans.push_back(Span{text, at});
}

bool findSpan(std::string_view text, DomCursor& at) {
  for (const Span& s : spans) {
    if (s.text.size() == text.size() &&
        (s.text.data() == text.data() || std::memcmp(s.text.data(), text.data(), text.size()) == 0)) {
      at = s.at;
      return true;
    }
  }
  return false;
}

}  // namespace zelk::json
