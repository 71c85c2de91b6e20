// src/format/type_table.cpp: registration of dataclass types by bare name.
#include "format/type_table.h"

#include <cstring>

#include "core/hashing.h"

namespace korvane::format {

size_t TypeRegistry::SeededHash::operator()(std::string_view s) const noexcept {
  return hash_bytes(s.data(), s.size(), seed);
}

// The map starts with no buckets, so nothing is allocated until a type is registered; each
// registry gets its own hash seed.
TypeRegistry::TypeRegistry(Texts texts)
    : texts_(texts), id_of_(0, SeededHash{next_map_seed()}) {}

std::string_view TypeRegistry::keep(std::string_view text) {
  // Borrowed or empty texts are returned as they are, so an empty name or field needs no storage.
  if (texts_ == Texts::Borrow || text.empty()) return text;
  // Each copy gets its own heap array, which stays put when storage_ grows, so views into it stay
  // valid.
  auto& copy = storage_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
  std::memcpy(copy.get(), text.data(), text.size());
  return {copy.get(), text.size()};
}

uint32_t TypeRegistry::register_type(std::string_view name,
                                     std::span<const std::string_view> field_names,
                                     uint32_t schema_version) {
  // A name already present returns its first id unchanged.
  if (auto id = find(name)) return *id;
  const auto id = static_cast<uint32_t>(entries_.size());
  TypeEntry& entry = entries_.emplace_back();
  entry.name = keep(name);
  entry.field_names.reserve(field_names.size());
  for (std::string_view f : field_names) entry.field_names.push_back(keep(f));
  entry.schema_version = schema_version;
  // Keyed by the kept view, not the caller's text, so the key lives as long as the entry.
  id_of_.emplace(entry.name, id);
  return id;
}

std::optional<uint32_t> TypeRegistry::find(std::string_view name) const {
  auto it = id_of_.find(name);
  if (it == id_of_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvane::format
