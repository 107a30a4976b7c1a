// The changes of one batch that are still to be handed off, one entry per path.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace qm::watcher {

// The values of watchfiles' Change.
enum class ChangeKind : int { added = 1, modified = 2, deleted = 3 };

// A path may be reported several times in one batch (deleted and added again, or queued by the
// ignore-file reconciliation as well), and a batch can wait a while for the indexing lock. So what
// a path needs is decided when it is handed off, from the file as it is then: a file that is gone
// is removed, a file that is there is indexed, unless all the batch did with it was remove it (the
// removal of a newly ignored file; a re-creation after a deletion arrives as a change of its own).
class PendingChanges {
public:
    // `path` is the file system's byte form of the path; the first report fixes its place.
    void add(ChangeKind kind, std::string path);

    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }

    const std::string& front_path() const { return order_.front().path; }
    // What the front path needs, given whether it exists now.
    ChangeKind front_action(bool present) const;
    void pop_front();

private:
    struct Entry {
        std::string path;
        bool changed = false;  // reported added or modified
        bool created = false;  // reported added
    };
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
};

}  // namespace qm::watcher
