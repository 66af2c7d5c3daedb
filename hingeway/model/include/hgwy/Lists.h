#pragma once
// The list types that cross the bridge, and the text map through which
// logins cross.
//
// A record's own list fields, and the lists named after value records
// (StringList, NameValuePairList, UriLoginList), hold values; the result and
// argument lists of the core's operations (PlanList, FolderItemList, ...)
// hold shared pointers to records. Both keep their order; AddLast copies.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basq/String.h"

namespace Ziza {

template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : m_items(items) {}

  void AddLast(const T& item) { m_items.push_back(item); }
  void AddLast(T&& item) { m_items.push_back(std::move(item)); }

  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const T& operator[](std::size_t i) const { return m_items[i]; }
  T& operator[](std::size_t i) { return m_items[i]; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }
  auto begin() { return m_items.begin(); }
  auto end() { return m_items.end(); }

 private:
  std::vector<T> m_items;
};

template <class T>
class SharedList {
 public:
  void AddLast(const T& item) { m_items.push_back(std::make_shared<T>(item)); }
  void AddLast(std::shared_ptr<T> item) { m_items.push_back(std::move(item)); }

  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const std::shared_ptr<T>& operator[](std::size_t i) const { return m_items[i]; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<std::shared_ptr<T>> m_items;
};

using StringList = List<std::string>;

// Text to text, ordered by key. The API program hands texts across as
// pointers, so an absent one is a null pointer.
class WStringMap {
 public:
  // std::invalid_argument "null wstring" for an absent key or value,
  // std::out_of_range "key already exists" for a key that is present; the
  // map is unchanged by a refusal.
  void Add(const char16_t* key, const char16_t* value);

  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::map<basq::String, basq::String> m_items;
};

}  // namespace Ziza
