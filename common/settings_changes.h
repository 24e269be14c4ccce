#pragma once
// What one plug-in instance changed in a settings file that every instance shares
// (common/settings_file_update.h), so that a rewrite applies those changes, and only those, to
// what the file holds when it is written. Not what the instance holds: an instance that did
// nothing leaves everything another one saved as it is.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

/// Whether this instance changed one setting since a write of the file last carried it. Any
/// thread may mark; the writer reads the mark before the value and hands it back once the value
/// is in the file, so a change made meanwhile is carried by the next write.
class setting_change_t
{
public:
    void mark() noexcept { made.fetch_add(1, std::memory_order_acq_rel); }
    /// Non-zero when there is a change the file does not hold yet.
    uint64_t pending() const noexcept
    {
        const uint64_t m = made.load(std::memory_order_acquire);
        return m != carried.load(std::memory_order_acquire) ? m : 0;
    }
    /// The value read after pending() returned `mark` is in the file.
    void written(uint64_t mark) noexcept
    {
        if (mark != 0)
            carried.store(mark, std::memory_order_release);
    }

private:
    std::atomic<uint64_t> made{0};
    std::atomic<uint64_t> carried{0};
};

/// The key of an entry that is its own key (a saved session name).
struct entry_is_key_t
{
    template <typename T>
    const T& operator()(const T& entry) const
    {
        return entry;
    }
};

/// The key of a (name, value) entry: its name.
struct entry_name_is_key_t
{
    template <typename T>
    const typename T::first_type& operator()(const T& entry) const
    {
        return entry.first;
    }
};

/// One instance's edits to a list of saved entries, newest first, that other instances edit
/// too: entries that went to the front (replacing any entry of the same key) and entries that
/// were deleted, in order. Replayed on the list the file holds, they keep what other instances
/// saved, and an entry deleted here stays deleted. Not thread-safe: guarded with the list.
template <typename T, typename key_of_t>
class saved_list_edits_t
{
public:
    struct edit_t
    {
        bool to_front; ///< else: deleted
        T entry;
        uint64_t seq;
    };
    /// The edits a write carries; written() drops just those.
    struct pending_t
    {
        std::vector<edit_t> edits;
        uint64_t up_to = 0;
    };

    /// `entry` went to the front of the list; entries with its key left it.
    void put_first(const T& entry)
    {
        // Whatever happened to this key before is overruled.
        const auto& key = key_of_t{}(entry);
        edits.erase(
            std::remove_if(edits.begin(), edits.end(), [&](const edit_t& e) { return key_of_t{}(e.entry) == key; }),
            edits.end());
        edits.push_back({true, entry, ++last_seq});
    }

    /// `entry` was deleted.
    void remove(const T& entry)
    {
        edits.erase(std::remove_if(edits.begin(), edits.end(),
                                   [&](const edit_t& e) { return !e.to_front && e.entry == entry; }),
                    edits.end());
        edits.push_back({false, entry, ++last_seq});
    }

    /// The list went from `before` to `after` at once: records the entries deleted, and those
    /// new or moved ahead of the entries that kept their order (the front of `after`).
    void replaced(const std::vector<T>& before, const std::vector<T>& after)
    {
        for (const T& e : before)
            if (std::find(after.begin(), after.end(), e) == after.end())
                remove(e);
        // The longest tail of `after` that is in `before` in the same order stayed where it was.
        size_t front = after.size();
        size_t in_before = before.size();
        while (front > 0)
        {
            size_t at = in_before;
            while (at > 0 && !(before[at - 1] == after[front - 1]))
                --at;
            if (at == 0)
                break;
            in_before = at - 1;
            --front;
        }
        for (size_t i = front; i > 0; --i)
            put_first(after[i - 1]);
    }

    pending_t pending() const { return {edits, last_seq}; }

    /// The edits of `p` are in the file.
    void written(const pending_t& p)
    {
        edits.erase(std::remove_if(edits.begin(), edits.end(), [&](const edit_t& e) { return e.seq <= p.up_to; }),
                    edits.end());
    }

    /// Applies the edits of `p` to `list` (the file's), in the order they were made.
    static void replay(const pending_t& p, std::vector<T>& list)
    {
        for (const edit_t& e : p.edits)
        {
            if (e.to_front)
            {
                const auto& key = key_of_t{}(e.entry);
                list.erase(std::remove_if(list.begin(), list.end(), [&](const T& x) { return key_of_t{}(x) == key; }),
                           list.end());
                list.insert(list.begin(), e.entry);
            }
            else
                list.erase(std::remove(list.begin(), list.end(), e.entry), list.end());
        }
    }

private:
    std::vector<edit_t> edits;
    uint64_t last_seq = 0;
};
