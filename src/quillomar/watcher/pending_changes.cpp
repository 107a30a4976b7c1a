#include "pending_changes.hpp"

#include <utility>

namespace qm::watcher {

void PendingChanges::add(ChangeKind kind, std::string path) {
    auto found = by_path_.find(path);
    if (found == by_path_.end()) {
        order_.push_back(Entry{path});
        found = by_path_.emplace(std::move(path), std::prev(order_.end())).first;
    }
    Entry& entry = *found->second;
    if (kind == ChangeKind::added || kind == ChangeKind::modified) entry.changed = true;
    if (kind == ChangeKind::added) entry.created = true;
}

ChangeKind PendingChanges::front_action(bool present) const {
    const Entry& entry = order_.front();
    if (!present || !entry.changed) return ChangeKind::deleted;
    return entry.created ? ChangeKind::added : ChangeKind::modified;
}

void PendingChanges::pop_front() {
    by_path_.erase(order_.front().path);
    order_.pop_front();
}

}  // namespace qm::watcher
