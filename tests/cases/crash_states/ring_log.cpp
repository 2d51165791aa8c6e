// The syncs each io_uring_enter sent together, from ring_watch's log: made
// at that call, and in flight until a call is known to have waited for
// them.

#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace crash_explorer {

void recorder::calls::read_rings(const fs::path& ring_log)
{
    std::ifstream in(ring_log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string pid;
        std::string what;
        words >> pid >> what;
        if (what == "enter") {
            ring_call call;
            std::string pending;
            std::string head;
            std::string tail;
            words >> call.ring >> pending >> head >> tail;
            call.head = std::stoll(head.substr(head.find('=') + 1));
            call.tail = std::stoll(tail.substr(tail.find('=') + 1));
            ring_calls_[pid].push_back(call);
        } else if (what == "request" && !ring_calls_[pid].empty()) {
            ring_request request;
            const auto field = [&line](const std::string& name) {
                const std::size_t at = line.find(name + ":");
                return at == std::string::npos ? std::string()
                                               : line.substr(at + name.size() + 1,
                                                             line.find_first_of(", ", at) - at - name.size() - 1);
            };
            request.opcode = field("opcode");
            request.fd = std::stoll(field("fd"));
            request.flags = std::stoul(field("rw_flags"), nullptr, 16);
            ring_calls_[pid].back().requests.push_back(request);
        }
    }
}

void recorder::calls::sent_together(process& p, std::deque<ring_call>& calls, const traced_call& call, const std::string& line)
{
    // A process killed as it began the call may not have reached the
    // filter. A wait cut short by the kernel is made again: where it
    // had begun, ring_watch saw it twice, alike.
    if (calls.empty() && !call.finished)
        return;
    if (line.find("= ? ERESTART") != std::string::npos) {
        if (calls.size() >= 2 && calls[0].ring == calls[1].ring && calls[0].head == calls[1].head
            && calls[0].requests.size() == calls[1].requests.size())
            calls.pop_front();
        return;
    }
    if (calls.empty()) {
        ADD_FAILURE() << "an io_uring_enter that ring_watch did not see: " << line;
        return;
    }
    const ring_call ring = calls.front();
    calls.pop_front();
    if (!call.finished || call.result < 0)
        return;
    const std::vector<std::string>& a = call.arguments;
    EXPECT_EQ(std::stoll(a.at(0)), ring.ring) << line;
    const std::size_t sent = static_cast<std::size_t>(call.result);
    EXPECT_LE(sent, ring.requests.size()) << "more requests taken than the ring held: " << line;
    sync_flight flight;
    std::string what = " sends";
    for (std::size_t i = 0; i < std::min(sent, ring.requests.size()); ++i) {
        const ring_request& r = ring.requests[i];
        flight.requests += 1;
        if (r.opcode == "NOP")
            continue;
        const auto to = descriptor(p, std::to_string(r.fd));
        if (r.opcode != "FSYNC" || !to) {
            ADD_FAILURE() << "a request the explorer cannot follow: " << r.opcode << " of " << r.fd << ": "
                          << line;
            continue;
        }
        const bool full = (r.flags & 1) == 0;  // IORING_FSYNC_DATASYNC
        what += std::string(full ? " fsync(" : " fdatasync(") + std::to_string(r.fd) + ")";
        if (to->folder)
            flight.syncs.push_back({absent, true});
        else if (to->file != absent)
            flight.syncs.push_back({to->file, full});
    }
    std::vector<std::size_t>& in_flight = p.in_flight[ring.ring];
    if (in_flight.empty())
        p.posted_before[ring.ring] = ring.tail;
    if (flight.requests > 0) {
        flight.sent = count(line + what);
        for (const sent_sync& s : flight.syncs) {
            if (s.file == absent)
                h_.folder_syncs.push_back(flight.sent);
            else
                (s.full ? file(s.file).full_syncs : file(s.file).data_syncs).push_back(flight.sent);
        }
        h_.flights.push_back(std::move(flight));
        in_flight.push_back(h_.flights.size() - 1);
    }
    // The call returned once the ring held as many unread completions
    // as it asked for: with those read before it began, as many were
    // posted; those posted before the first group in flight was sent
    // are none of its.
    std::size_t flying = 0;
    for (const std::size_t i : in_flight)
        flying += h_.flights[i].requests;
    const long long completed = ring.head + std::stoll(a.at(2)) - p.posted_before[ring.ring];
    if (flying == 0 || a.at(3).find("IORING_ENTER_GETEVENTS") == std::string::npos
        || completed < static_cast<long long>(flying))
        return;
    const int waited = count(line + " has waited for them");
    for (const std::size_t i : in_flight)
        h_.flights[i].waited = waited;
    in_flight.clear();
}

}  // namespace crash_explorer
