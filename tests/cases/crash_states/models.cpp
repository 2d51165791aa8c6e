// The models: every crash state, bounded, that a cut after the first k
// calls may leave under each. Each takes the folder before the first
// recorded run as being on the disk:
//   ordered  ext4 with data=ordered and delayed allocation. Names and modes
//            reach the disk in the order they were made, up to some cut; a
//            file's bytes (and with them its size) only once it is synced
//            or written back, which may happen to any file at any time
//            before the cut. A sync moves the cut past every earlier change
//            of its file (an fsync's, past the mode's too), and a folder's
//            sync past every change of a name.
//   weak     whatever no sync orders may be lost, file by file: a name is
//            kept only once the folder is synced after it changed, a
//            file's bytes once it is fdatasynced or fsynced after they were
//            written, its mode once it is fsynced after the change.
//            Anything later may or may not be there, each on its own, and a
//            size may come without the bytes written under it.
#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_states.h"

namespace crash_explorer {

std::string key_of(const history& h, const crash_state& state)
{
    std::ostringstream key;
    for (const auto& [name, file] : state)
        key << name << ' ' << std::oct << file.mode << ' ' << std::hex
            << h.content_hashes[static_cast<std::size_t>(file.contents)] << ';';
    return key.str();
}


namespace {

std::vector<std::vector<std::size_t>> choices(const std::vector<std::size_t>& counts,
                                              std::size_t limit, unsigned seed)
{
    std::vector<std::vector<std::size_t>> picked;
    std::vector<std::size_t> first(counts.size(), 0);
    std::vector<std::size_t> last;
    for (const std::size_t count : counts)
        last.push_back(count - 1);
    picked.push_back(first);
    picked.push_back(last);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        for (std::size_t value = 0; value < counts[i]; ++value) {
            for (const auto& base : {first, last}) {
                if (base[i] == value)
                    continue;
                std::vector<std::size_t> one = base;
                one[i] = value;
                picked.push_back(one);
            }
        }
    }
    std::minstd_rand random(seed);
    while (picked.size() < limit * 2) {
        std::vector<std::size_t> mix;
        for (const std::size_t count : counts)
            mix.push_back(random() % count);
        picked.push_back(mix);
    }
    return picked;
}

// Adds the state unless the prefix has it already or has its fill.
void keep(const history& h, std::vector<crash_state>& states, std::set<std::string>& seen,
          crash_state state)
{
    if (states.size() < states_per_prefix && seen.insert(key_of(h, state)).second)
        states.push_back(std::move(state));
}

// What may be left under one name: nothing, or one of the files it named,
// with one of the modes and contents that file may keep.
using name_choice = std::optional<left_file>;

}  // namespace

std::vector<crash_state> weak_states(history& h, int k)
{
    const int folder_synced = last_by(h.folder_syncs, k);
    // For each name, what a cut leaves there: first as far as syncs kept
    // it, last as the runs left it, and every mix of name, mode and
    // contents in between, the most telling first (the last name and mode
    // over the first contents), a size without its bytes among them.
    std::vector<std::string> names;
    std::vector<std::vector<name_choice>> per_name;
    std::vector<std::size_t> live;  // where each name's list holds what the runs left
    for (const auto& [name, line] : h.names) {
        std::vector<name_choice> left;
        const std::vector<int> bindings = line.between(folder_synced, k);
        for (auto file = bindings.rbegin(); file != bindings.rend(); ++file) {
            if (*file == absent) {
                left.emplace_back();
                continue;
            }
            const file_history& f = h.files[static_cast<std::size_t>(*file)];
            const std::vector<mode_t> modes = f.mode.between(std::max(f.created, last_by(f.full_syncs, k)), k);
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            std::vector<int> contents = f.contents.between(synced, k);
            const bytes kept = h.contents[static_cast<std::size_t>(contents.front())];
            const std::size_t size = h.contents[static_cast<std::size_t>(contents.back())].size();
            if (size > kept.size()) {
                bytes lost(size, 0);
                std::copy(kept.begin(), kept.end(), lost.begin());
                contents.insert(contents.begin() + 1, h.add_contents(std::move(lost)));
            }
            if (file == bindings.rbegin())
                live.push_back(contents.size());
            for (auto mode = modes.rbegin(); mode != modes.rend(); ++mode) {
                for (const int data : contents)
                    left.push_back(left_file{data, *mode});
            }
        }
        if (bindings.back() == absent)
            live.push_back(1);
        // As far as the syncs kept it: the first name, mode and contents.
        const int durable_file = bindings.front();
        name_choice durable;
        if (durable_file != absent) {
            const file_history& f = h.files[static_cast<std::size_t>(durable_file)];
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            durable = left_file{f.contents.at(synced), f.mode.at(std::max(f.created, last_by(f.full_syncs, k)))};
        }
        left.insert(left.begin(), durable);
        names.push_back(name);
        per_name.push_back(std::move(left));
    }

    const auto state_of = [&](const std::vector<std::size_t>& picks) {
        crash_state state;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const name_choice& left = per_name[i][picks[i]])
                state[names[i]] = *left;
        }
        return state;
    };
    // The state the syncs kept, then the one the runs left; then each name
    // alone through its choices, in turns, over the rest as the runs left
    // them, then over the rest as the syncs kept them; then mixes.
    std::vector<crash_state> states;
    std::set<std::string> seen;
    std::vector<std::size_t> durable(names.size(), 0);
    keep(h, states, seen, state_of(durable));
    keep(h, states, seen, state_of(live));
    for (const auto& base : {live, durable}) {
        for (std::size_t turn = 0;; ++turn) {
            bool any = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (turn >= per_name[i].size())
                    continue;
                any = true;
                std::vector<std::size_t> one = base;
                one[i] = turn;
                keep(h, states, seen, state_of(one));
            }
            if (!any || states.size() >= states_per_prefix)
                break;
        }
    }
    std::minstd_rand random(static_cast<unsigned>(k) + 1);
    for (std::size_t tries = 0; tries < states_per_prefix * 4 && states.size() < states_per_prefix; ++tries) {
        std::vector<std::size_t> mix;
        for (const auto& choices : per_name)
            mix.push_back(random() % choices.size());
        keep(h, states, seen, state_of(mix));
    }
    return states;
}

std::vector<crash_state> ordered_states(history& h, int k)
{
    // How far the syncs made so far have moved the cut at the least.
    int cut_from = 0;
    std::vector<int> name_changes;
    for (const auto& [name, line] : h.names) {
        for (const auto& change : line.changes) {
            if (change.first > 0)
                name_changes.push_back(change.first);
        }
    }
    for (const int synced : h.folder_syncs) {
        if (synced <= k)
            cut_from = std::max(cut_from, last_by(name_changes, synced));
    }
    std::vector<int> cuts = name_changes;
    for (const file_history& f : h.files) {
        for (const auto& change : f.mode.changes)
            cuts.push_back(change.first);
        for (const int synced : f.data_syncs) {
            if (synced <= k)
                cut_from = std::max({cut_from, f.created, f.contents.last_change_by(synced)});
        }
        for (const int synced : f.full_syncs) {
            if (synced <= k)
                cut_from = std::max({cut_from, f.created, f.contents.last_change_by(synced),
                                     f.mode.last_change_by(synced)});
        }
    }
    std::set<int> cut_at{cut_from, k};
    for (const int cut : cuts) {
        if (cut > cut_from && cut <= k)
            cut_at.insert(cut);
    }

    // For each cut, each file named then gets the contents of its last sync
    // or of any writeback up to the cut.
    struct at_cut {
        std::map<std::string, int> named;
        std::vector<int> files;
        std::vector<std::vector<int>> contents;
        std::vector<std::vector<std::size_t>> picks;
    };
    std::vector<at_cut> per_cut;
    for (const int cut : cut_at) {
        at_cut c;
        for (const auto& [name, line] : h.names) {
            const int file = line.at(cut);
            if (file == absent)
                continue;
            c.named[name] = file;
            if (std::find(c.files.begin(), c.files.end(), file) != c.files.end())
                continue;
            const file_history& f = h.files[static_cast<std::size_t>(file)];
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            c.files.push_back(file);
            c.contents.push_back(synced > cut ? std::vector<int>{f.contents.at(synced)}
                                              : f.contents.between(synced, cut));
        }
        std::vector<std::size_t> counts;
        for (const auto& list : c.contents)
            counts.push_back(list.size());
        c.picks = choices(counts, states_per_prefix, static_cast<unsigned>(k * 131 + cut));
        per_cut.push_back(std::move(c));
    }

    std::vector<crash_state> states;
    std::set<std::string> seen;
    // Every cut's extremes first, then their single files, then mixes.
    std::vector<int> cut_times(cut_at.begin(), cut_at.end());
    for (std::size_t round = 0; states.size() < states_per_prefix; ++round) {
        bool any = false;
        for (std::size_t i = 0; i < per_cut.size(); ++i) {
            const at_cut& c = per_cut[i];
            if (round >= c.picks.size())
                continue;
            any = true;
            crash_state state;
            for (const auto& [name, file] : c.named) {
                const std::size_t which = static_cast<std::size_t>(
                    std::find(c.files.begin(), c.files.end(), file) - c.files.begin());
                state[name] = {c.contents[which][c.picks[round][which]],
                               h.files[static_cast<std::size_t>(file)].mode.at(cut_times[i])};
            }
            keep(h, states, seen, std::move(state));
        }
        if (!any)
            break;
    }
    return states;
}

std::vector<crash_state> states_at(history& h, int k, model build)
{
    // The syncs that may or may not be done by the cut, each in the list
    // it stands in at the time it was sent.
    std::vector<std::pair<std::vector<int>*, int>> open;
    for (const sync_flight& flight : h.flights) {
        if (flight.sent > k || k >= flight.waited)
            continue;
        for (const sent_sync& s : flight.syncs) {
            std::vector<int>& list = s.file == absent ? h.folder_syncs
                : s.full ? h.files[static_cast<std::size_t>(s.file)].full_syncs
                         : h.files[static_cast<std::size_t>(s.file)].data_syncs;
            open.emplace_back(&list, flight.sent);
        }
    }
    if (open.empty())
        return build(h, k);
    // All done, none, each alone done or not, then mixes: each choice's
    // states, taken in turns, the most telling of each first.
    std::vector<std::vector<crash_state>> per_choice;
    for (const std::vector<std::size_t>& done :
         choices(std::vector<std::size_t>(open.size(), 2), states_per_prefix / 2, static_cast<unsigned>(k) * 7 + 3)) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (done[i] == 0) {
                std::vector<int>& list = *open[i].first;
                list.erase(std::find(list.begin(), list.end(), open[i].second));
            }
        }
        per_choice.push_back(build(h, k));
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (done[i] == 0)
                open[i].first->push_back(open[i].second);
        }
    }
    std::vector<crash_state> states;
    std::set<std::string> seen;
    const std::size_t most = states_per_prefix * 4;
    for (std::size_t turn = 0; states.size() < most; ++turn) {
        bool any = false;
        for (std::vector<crash_state>& choice : per_choice) {
            if (turn >= choice.size() || states.size() >= most)
                continue;
            any = true;
            if (seen.insert(key_of(h, choice[turn])).second)
                states.push_back(std::move(choice[turn]));
        }
        if (!any)
            break;
    }
    return states;
}

}  // namespace crash_explorer
