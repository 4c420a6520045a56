// A model of the resume protocol, explored exhaustively for small bounds:
// a few rows, batches of two, a few runs. Between runs a row's value may
// change, the answer may be "d", or the log may be unreadable. In a run,
// every request may be taken, applied with its answer lost (or the run
// killed after the service applied it), fail before the service applied
// it, be killed before it leaves, or be answered 413 (split in halves; a
// body the service applied once is not refused as too large later).
//
// Property 1: after a run that ends settled, the service holds every row's
// value in the file.
// Property 2: the service never applies a row's value a second time in a
// row while the send that applied it first was never answered to the
// client (it could still be repeated as it was).
//
// Two rules are modelled: the one the tool follows (a random key per send,
// the send recorded before it leaves, unsettled sends repeated first as
// recorded) and, for comparison, a key hashed from a send epoch, the
// logged digests and the body, with batches formed from the pending rows
// on every run. The first must show no violation; the second must show the
// failures it is known for, each in a scenario of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace {

constexpr int rows = 3;
constexpr int batch_rows = 2;
constexpr int absent = -1;

using Values = std::array<int, rows>;  // per row: a value, or absent

// A request: which rows it carries, with their values, under which key.
struct Send {
  Values carried{absent, absent, absent};
  std::string key;
  bool settled = false;
};

enum class Outcome { taken, lost, failed, killed, too_large };
constexpr std::array<Outcome, 5> outcomes = {Outcome::taken, Outcome::lost, Outcome::failed, Outcome::killed,
                                             Outcome::too_large};

enum class Rule { recorded_sends, hashed_keys };

struct Service {
  Values held{absent, absent, absent};
  std::set<std::string> applied_keys;
  // Per row: the key of the send that applied its value, while that send's
  // answer never reached the client; empty otherwise.
  std::array<std::string, rows> unanswered;
};

struct Client {
  Values log{absent, absent, absent};
  std::vector<Send> record;  // recorded_sends
  int send_epoch = 0;        // hashed_keys
  int log_epoch = 0;
  int next_key = 0;
};

struct World {
  Values file{0, 0, 0};
  Client client;
  Service service;
};

enum class Between { nothing, delete_log, unreadable_log };

struct Violation {
  int property = 0;
  std::string trace;
};

std::string values_text(const Values& values) {
  std::string out;
  for (int v : values) out += v == absent ? '-' : static_cast<char>('A' + v);
  return out;
}

// The service takes a request: applied unless its key was applied before.
// Returns a violation of property 2, if applying it makes one.
std::optional<int> deliver(Service& service, const Send& send, bool answered) {
  if (service.applied_keys.contains(send.key)) {
    if (answered) {
      for (int r = 0; r < rows; ++r) {
        if (send.carried[r] != absent && service.unanswered[r] == send.key) service.unanswered[r].clear();
      }
    }
    return std::nullopt;
  }
  service.applied_keys.insert(send.key);
  std::optional<int> violation;
  for (int r = 0; r < rows; ++r) {
    if (send.carried[r] == absent) continue;
    if (!service.unanswered[r].empty() && service.held[r] == send.carried[r]) violation = 2;
    service.held[r] = send.carried[r];
    service.unanswered[r] = answered ? std::string() : send.key;
  }
  return violation;
}

class Explorer {
 public:
  Explorer(Rule rule, int runs) : rule_(rule), runs_(runs) {}

  // Every path of `runs` runs from a fresh start; the violations found.
  std::vector<Violation> explore() {
    World world;
    between_runs(world, 0, "");
    return found_;
  }

  // One scripted path: for each run, the file, what happened before it and
  // the outcomes of its requests in order (the rest taken).
  struct Night {
    Values file;
    Between between = Between::nothing;
    std::vector<Outcome> outcomes;
  };
  std::vector<Violation> script(const std::vector<Night>& nights) {
    World world;
    for (const Night& night : nights) {
      world.file = night.file;
      prepare(world, night.between);
      scripted_ = night.outcomes;
      run(world, std::nullopt, "", true);
      world = scripted_world_;
    }
    return found_;
  }

  std::size_t states() const { return seen_.size(); }

 private:
  void between_runs(const World& world, int run_number, const std::string& trace) {
    if (run_number == runs_) return;
    // Values that change between runs: any one row to any value, or none.
    std::vector<Values> files = {world.file};
    for (int r = 0; r < rows; ++r) {
      Values changed = world.file;
      changed[r] = 1 - changed[r];
      files.push_back(changed);
    }
    for (const Values& file : files) {
      for (Between between : {Between::nothing, Between::delete_log, Between::unreadable_log}) {
        World next = world;
        next.file = file;
        prepare(next, between);
        const std::string night = trace + " | run " + std::to_string(run_number + 1) + " file " +
                                  values_text(file) +
                                  (between == Between::delete_log       ? " d"
                                   : between == Between::unreadable_log ? " log unreadable"
                                                                        : "");
        if (!seen_.insert(key_of(next, run_number)).second) continue;
        run(next, run_number, night, false);
      }
    }
  }

  void prepare(World& world, Between between) {
    Client& client = world.client;
    if (between == Between::nothing) return;
    client.log = {absent, absent, absent};
    if (rule_ == Rule::hashed_keys) {
      if (between == Between::delete_log) {
        client.log_epoch = client.send_epoch = ++client.next_key;
      } else {
        client.send_epoch = client.log_epoch;  // the log's first epoch, zero digests
      }
    }
  }

  std::string hashed_key(const Client& client, const Values& carried) const {
    std::string key = "e" + std::to_string(client.send_epoch) + ":";
    for (int r = 0; r < rows; ++r) {
      if (carried[r] == absent) continue;
      key += std::to_string(r) + "=" + std::to_string(carried[r]) + "/" + std::to_string(client.log[r]) + ",";
    }
    return key;
  }

  // The sends of a run, in order, as far as they are known at its start:
  // the unsettled ones first (recorded_sends), then batches of pending rows.
  std::vector<Send> sends_of(World& world) {
    Client& client = world.client;
    std::vector<Send> sends;
    Values posted = client.log;
    if (rule_ == Rule::recorded_sends) {
      for (const Send& send : client.record) {
        if (send.settled) continue;
        sends.push_back(send);
        for (int r = 0; r < rows; ++r) {
          if (send.carried[r] != absent) posted[r] = send.carried[r];
        }
      }
    }
    Send batch;
    int in_batch = 0;
    for (int r = 0; r < rows; ++r) {
      if (posted[r] == world.file[r]) continue;
      batch.carried[r] = world.file[r];
      if (++in_batch == batch_rows) {
        sends.push_back(batch);
        batch = Send();
        in_batch = 0;
      }
    }
    if (in_batch > 0) sends.push_back(batch);
    return sends;
  }

  void run(World world, std::optional<int> run_number, const std::string& trace, bool scripted) {
    std::vector<Send> queue = sends_of(world);
    step(world, queue, 0, run_number, trace, scripted);
  }

  void record(Client& client, Send& send) {
    if (!send.key.empty()) return;  // recorded before: repeated as it was
    if (rule_ == Rule::recorded_sends) {
      send.key = "k" + std::to_string(++client.next_key);
      client.record.push_back(send);
    } else {
      send.key = hashed_key(client, send.carried);
    }
  }

  void settle(Client& client, const Send& send) {
    for (Send& recorded : client.record) {
      if (recorded.key == send.key) recorded.settled = true;
    }
  }

  void step(World world, std::vector<Send> queue, std::size_t at, std::optional<int> run_number,
            const std::string& trace, bool scripted) {
    if (at == queue.size()) {
      end_run(world, true, run_number, trace + " settled", scripted);
      return;
    }
    Client& client = world.client;
    record(client, queue[at]);
    const Send send = queue[at];
    std::vector<Outcome> choices(outcomes.begin(), outcomes.end());
    if (scripted) {
      choices = {scripted_.empty() ? Outcome::taken : scripted_.front()};
      if (!scripted_.empty()) scripted_.erase(scripted_.begin());
    }
    for (Outcome outcome : choices) {
      int carried = 0;
      for (int v : send.carried) carried += v != absent;
      // A body too large is refused before anything is applied, so never
      // one the service applied before.
      if (outcome == Outcome::too_large && (carried < 2 || world.service.applied_keys.contains(send.key))) continue;
      World next = world;
      std::vector<Send> next_queue = queue;
      const std::string here = trace + " [" + values_text(send.carried) + " " + name(outcome) + "]";
      std::optional<int> violation;
      switch (outcome) {
        case Outcome::taken:
          violation = deliver(next.service, send, true);
          for (int r = 0; r < rows; ++r) {
            if (send.carried[r] != absent) next.client.log[r] = send.carried[r];
          }
          settle(next.client, send);
          break;
        case Outcome::lost:
          violation = deliver(next.service, send, false);
          break;
        case Outcome::failed:
        case Outcome::killed:
          break;
        case Outcome::too_large: {
          settle(next.client, send);
          Send first, second;
          int seen = 0;
          for (int r = 0; r < rows; ++r) {
            if (send.carried[r] == absent) continue;
            (seen++ == 0 ? first : second).carried[r] = send.carried[r];
          }
          next_queue.insert(next_queue.begin() + static_cast<long>(at) + 1, {first, second});
          break;
        }
      }
      if (violation) found_.push_back({*violation, here});
      if (outcome == Outcome::taken || outcome == Outcome::too_large) {
        step(next, next_queue, at + 1, run_number, here, scripted);
      } else {
        end_run(next, false, run_number, here, scripted);
      }
    }
  }

  void end_run(World world, bool settled, std::optional<int> run_number, const std::string& trace, bool scripted) {
    if (settled) {
      if (world.service.held != world.file) found_.push_back({1, trace + " -> service holds " +
                                                                     values_text(world.service.held)});
      if (rule_ == Rule::hashed_keys) world.client.send_epoch = ++world.client.next_key;
      // Every send is settled: the record is cut back.
      world.client.record.clear();
    }
    if (scripted) {
      scripted_world_ = world;
      return;
    }
    between_runs(world, *run_number + 1, trace);
  }

  static const char* name(Outcome outcome) {
    switch (outcome) {
      case Outcome::taken: return "taken";
      case Outcome::lost: return "applied, answer lost";
      case Outcome::failed: return "failed, not applied";
      case Outcome::killed: return "killed before it left";
      case Outcome::too_large: return "413";
    }
    return "";
  }

  // The state, with keys and epochs named by their order of appearance, so
  // that states equal but for their names are explored once.
  std::string key_of(const World& world, int run_number) const {
    std::map<std::string, std::string> names;
    auto named = [&](const std::string& key) {
      if (key.empty()) return std::string("-");
      auto [it, added] = names.emplace(key, "#" + std::to_string(names.size()));
      return it->second;
    };
    std::string out = std::to_string(run_number) + values_text(world.file) + values_text(world.client.log) +
                      values_text(world.service.held);
    for (const Send& send : world.client.record) {
      out += values_text(send.carried) + named(send.key) + (send.settled ? "s" : "u");
    }
    for (const std::string& key : world.service.unanswered) out += named(key);
    if (rule_ == Rule::hashed_keys) {
      out += "|" + std::to_string(world.client.send_epoch) + "/" + std::to_string(world.client.log_epoch);
      for (const std::string& key : world.service.applied_keys) out += key + ";";
    } else {
      for (const Send& send : world.client.record) out += world.service.applied_keys.contains(send.key) ? "+" : "-";
    }
    return out;
  }

  Rule rule_;
  int runs_;
  std::vector<Violation> found_;
  std::unordered_set<std::string> seen_;
  std::vector<Outcome> scripted_;
  World scripted_world_;
};

using Night = Explorer::Night;
constexpr int A = 0;
constexpr int B = 1;

// The five failures of a key hashed from the send epoch, the logged digests
// and the body, each as a scenario: 1 stale skip, 2 stale replay, 3 back and
// forth over failing nights, 4 damaged log, 5 a regrouped batch in flight.
std::vector<std::vector<Night>> known_failures() {
  return {
      {{{A, A, A}, Between::nothing, {}},
       {{B, A, A}, Between::nothing, {Outcome::lost}},
       {{A, A, A}, Between::nothing, {}}},
      {{{A, A, A}, Between::nothing, {Outcome::lost}},
       {{B, A, A}, Between::nothing, {Outcome::lost}},
       {{A, A, A}, Between::nothing, {}}},
      {{{A, A, A}, Between::nothing, {}},
       {{B, B, B}, Between::nothing, {Outcome::taken, Outcome::lost}},
       {{A, A, A}, Between::nothing, {Outcome::taken, Outcome::taken, Outcome::lost}},
       {{B, B, B}, Between::nothing, {}}},
      {{{A, A, A}, Between::nothing, {}},
       {{B, A, A}, Between::nothing, {}},
       {{A, A, A}, Between::unreadable_log, {}}},
      {{{A, A, A}, Between::nothing, {Outcome::taken, Outcome::lost}},
       {{B, A, A}, Between::nothing, {}}},
  };
}

TEST(ProtocolModel, TheHashedKeyFailsInEachKnownScenario) {
  int scenario = 0;
  for (const auto& nights : known_failures()) {
    ++scenario;
    EXPECT_FALSE(Explorer(Rule::hashed_keys, 0).script(nights).empty()) << "scenario " << scenario;
    const auto recorded = Explorer(Rule::recorded_sends, 0).script(nights);
    EXPECT_TRUE(recorded.empty()) << "scenario " << scenario << ": property " << recorded.front().property
                                  << recorded.front().trace;
  }
}

TEST(ProtocolModel, TheHashedKeyViolatesBothPropertiesWhenExplored) {
  Explorer explorer(Rule::hashed_keys, 3);
  const auto found = explorer.explore();
  std::set<int> properties;
  for (const Violation& violation : found) properties.insert(violation.property);
  EXPECT_EQ(properties, (std::set<int>{1, 2}));
}

TEST(ProtocolModel, RecordedSendsKeepBothPropertiesInEveryState) {
  Explorer explorer(Rule::recorded_sends, 4);
  const auto found = explorer.explore();
  std::printf("recorded sends: %zu states explored, %zu violations\n", explorer.states(), found.size());
  ASSERT_TRUE(found.empty()) << "property " << found.front().property << ":" << found.front().trace;
  EXPECT_GT(explorer.states(), 1000u);
}

}  // namespace
