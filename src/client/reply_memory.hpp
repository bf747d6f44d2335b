#pragma once
// The memory of long replies: table rows made on a background thread from a
// long reply, before any table holds them, and the hand-back of freed
// memory. A list of 100,000
// entries is read into rows entry by entry there, each entry's JSON freed as
// soon as it is read, so the interface thread never holds the JSON tree and
// the rows at once; whoever does not adopt the rows deletes them.
#include <utility>

#include <QList>
#include <QTreeWidgetItem>

namespace oxle {

class DetachedRows {
  public:
    DetachedRows() = default;
    DetachedRows(DetachedRows&& other) noexcept : items_(std::exchange(other.items_, {})) {}
    DetachedRows& operator=(DetachedRows&& other) noexcept {
        std::swap(items_, other.items_);
        return *this;
    }
    DetachedRows(const DetachedRows&) = delete;
    DetachedRows& operator=(const DetachedRows&) = delete;
    ~DetachedRows() { qDeleteAll(items_); }

    void reserve(qsizetype count) { items_.reserve(count); }
    void add(QTreeWidgetItem* item) { items_.append(item); }
    // The rows, now the caller's (a table's, once added to it).
    QList<QTreeWidgetItem*> take() { return std::exchange(items_, {}); }

  private:
    QList<QTreeWidgetItem*> items_;
};

// Hands the pages freed by a large reply (its parse, its text, the request
// made of it) back to the system. A worker thread's allocations stay with
// that thread's pool once freed, where the interface thread cannot reuse
// them; without this, each long list shown would leave its size behind.
// Called by a worker once it dropped a reply, and once a screen closed. Does
// nothing where the C library keeps no such pools.
void release_freed_memory();

}  // namespace oxle
