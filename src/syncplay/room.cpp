/*
 * Keeps the rooms of a Syncplay server: who is in each, its playlist, pause state and position,
 * and the lines that tell clients of changes. A Hello adds a client, later messages act on its
 * room, and a regular tick sends the current state and drops silent clients. While the room lock
 * is held, a thread-local points to a Deferred that gathers wake-ups, log writes and broadcasts. A
 * broadcast then takes only a numbered ticket for each recipient, and its lines are queued after
 * release. Placing an item by its ticket number keeps each client's lines in order whichever
 * thread queues them.
 */
#include "syncplay/room.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "log/log.h"
#include "syncplay/detail/peer_log.h"
#include "syncplay/detail/state_line.h"
#include "util/random.h"
#include "util/text.h"

namespace syncplay::room {
namespace {

constexpr std::string_view kTarget = "tavrelunequenvale_lib::syncplay::room";
// Text lengths are counted in code points, not bytes. Room and file names are cut to their limit,
// but a playlist over either of its limits is refused whole.
constexpr std::size_t kMaxRoomName = 35;
constexpr std::size_t kMaxFileName = 250;
constexpr std::size_t kMaxPlaylistEntries = 250;
constexpr std::size_t kMaxPlaylistChars = 10'000;

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Used for hex digests, whose letters may come in either case; bytes outside A to Z must match
// exactly.
bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Null for a missing key and for a value that is not an object, so lookups can be chained. A key
// holding JSON null still gives a pointer, so callers test the type too.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double number_or_zero(const Json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---- sending ---------------------------------------------------------------------------

namespace {
thread_local Deferred* collecting = nullptr;  // set while this thread holds the room lock
}  // namespace

// Queues an item at its ticket's turn, parking it when earlier tickets are still out. Each ticket
// must be placed exactly once: one that never arrives would keep all later items of its channel
// parked. True means the sender took something, perhaps an item parked earlier, and the caller
// must then see that the writer is woken.
bool Outbox::place(const Ticket& t, Outgoing item) {
  Channel& ch = *t.channel;
  OutboxMeter& meter = *ch.meter;
  // Counted before it is queued: the writer may take it and subtract at once. A parked
  // item is held memory too.
  const std::size_t size = item.kind == Outgoing::Kind::line ? item.line->size() + kEntryCost : 0;
  const std::size_t before = meter.pending.fetch_add(size);
  std::size_t refused = 0;
  bool queued = false;
  {
    std::lock_guard lock(ch.order);
    // If ticket 7 comes while 5 is next, it is parked in slot 2. When 5 comes it goes through slot
    // 0 and is pushed, and the loop stops at the empty slot for 6; the arrival of 6 then releases
    // both 6 and 7.
    const std::size_t at = t.number - ch.next;
    if (at == 0 && ch.parked.empty()) {  // its turn, and nothing waits: the usual case
      queued = ch.sender.push(std::move(item));
      if (!queued) refused = size;
      ++ch.next;
    } else {
      if (at >= ch.parked.size()) ch.parked.resize(at + 1);
      ch.parked[at] = std::move(item);
    }
    while (!ch.parked.empty() && ch.parked.front()) {
      Outgoing& first = *ch.parked.front();
      const std::size_t cost = first.kind == Outgoing::Kind::line ? first.line->size() + kEntryCost : 0;
      if (ch.sender.push(std::move(first)))
        queued = true;
      else
        refused += cost;
      ch.parked.pop_front();
      ++ch.next;
    }
  }
  // A refused item never reaches the writer, which would have subtracted its size, so the size is
  // taken back here.
  if (refused > 0) meter.pending.fetch_sub(refused);
  // Only the item that lifts the total over the floor reports it. With a floor of 1000, going from
  // 900 to 1050 notifies, and the next item, starting from 1050, does not.
  if (size > 0 && before <= meter.stall_floor && before + size > meter.stall_floor) {
    if (Deferred* d = collecting)
      d->over_.push_back(ch.meter);
    else
      meter.over.notify_one();
  }
  return queued;
}

void Outbox::send(Outgoing item) const {
  if (!place(ticket(), std::move(item))) return;
  if (Deferred* d = collecting) {
    // Several lines in a row to one client need one wake-up. Only the last entry is compared, so a
    // channel can be listed again after another one.
    if (d->wake_.empty() || d->wake_.back() != channel_) d->wake_.push_back(channel_);
  } else {
    channel_->sender.wake();
  }
}

void Outbox::line(std::shared_ptr<const std::string> text) const {
  send(Outgoing{Outgoing::Kind::line, std::move(text)});
}

void Outbox::close() const { send(Outgoing{Outgoing::Kind::close, nullptr}); }

// Serves at most the given number of recipients and returns how many are left, so a large
// broadcast can be sent in slices. With 10 recipients and slices of 4, done goes to 4, 8 and 10,
// and the job is then dropped. A job has either one line for everyone or a function that writes
// the line for recipient i.
std::size_t FanOut::deliver(std::size_t recipients) {
  while (recipients > 0 && !jobs_.empty()) {
    Broadcast& job = jobs_.front();
    const std::size_t n = std::min(recipients, job.to.size() - job.done);
    // Deferred, so none of the writers takes this thread's processor before the slice is done.
    for (std::size_t i = job.done; i < job.done + n; ++i)
      if (Outbox::place(job.to[i], Outgoing{Outgoing::Kind::line, job.line ? job.line : job.line_of(i)}))
        job.to[i].channel->sender.wake(util::async::Resume::defer);
    job.done += n;
    recipients -= n;
    left_ -= n;
    if (job.done == job.to.size()) jobs_.pop_front();
  }
  return left_;
}

// Must run after the room lock is released, so a Deferred has to be declared before the Holding
// that fills it. With a sink the broadcasts are handed on for later slices; without one they are
// all delivered here, the count of -1 being the largest possible. Wake-ups, meter notices and
// postponed work happen here in both cases.
Deferred::~Deferred() {
  if (sink_) {
    for (auto& job : broadcasts_.jobs_) {
      sink_->left_ += job.to.size() - job.done;
      sink_->jobs_.push_back(std::move(job));
    }
    broadcasts_.jobs_.clear();
    broadcasts_.left_ = 0;
  } else {
    broadcasts_.deliver(static_cast<std::size_t>(-1));
  }
  // Deferred like the broadcasts' wake-ups, for the same reason.
  for (const auto& channel : wake_) channel->sender.wake(util::async::Resume::defer);
  for (const auto& meter : over_) meter->over.notify_one();
  for (auto& work : later_) work();
}

// Runs the work at once when this thread is not collecting. Otherwise it runs when the Deferred is
// destroyed, by which time a client or room may be gone, so the work must capture its values by
// copy.
void after_release(std::function<void()> work) {
  if (Deferred* d = collecting)
    d->later_.push_back(std::move(work));
  else
    work();
}

// The previous collector is remembered and put back, so a holding inside another one leaves the
// outer one collecting again.
SharedRoomState::Holding::Holding(std::mutex& mutex, Deferred& after) : lock_(mutex), outer_(collecting) {
  collecting = &after;
}

// This body runs before the lock member is destroyed, so collecting ends while the mutex is still
// held.
SharedRoomState::Holding::~Holding() { collecting = outer_; }

// Invalid UTF-8 is replaced because dump would throw on it by default. Line breaks inside strings
// are escaped, so the only raw one is the line's end.
std::string encode_line(const Json& message) {
  std::string out = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "\r\n";
  return out;
}

void Client::send(const Json& message) { sender.line(std::make_shared<const std::string>(encode_line(message))); }

void Client::send_set(Json value) { send(Json{{"Set", std::move(value)}}); }

// Takes the values for one State line and uses up those that are sent once, so call it once for
// each line and in sending order. The client's own time stamp goes back increased by how long it
// was held here: a stamp of 100.0 received at 50.0 and answered at 50.3 returns as 100.3.
std::pair<detail::StatePing, detail::StateIgnoring> Client::next_state(bool server_change, double now) {
  detail::StatePing ping{.latency_calculation = now, .server_rtt = last_rtt, .client_latency_calculation = {}};
  if (client_latency_calculation != 0) {
    const double held = client_latency_received_at > 0 ? now - client_latency_received_at : 0.0;
    ping.client_latency_calculation = client_latency_calculation + held;
  }
  client_latency_calculation = 0;
  // From here on handle_state disregards this client's playstate until the client echoes the new
  // count.
  if (server_change) ++server_ignore;
  const detail::StateIgnoring ignoring{.server = server_ignore, .client = client_ignore};
  client_ignore = 0;  // echoed once
  return {ping, ignoring};
}

void Client::send_state(detail::StateLines& lines, bool server_change, double now) {
  const auto [ping, ignoring] = next_state(server_change, now);
  sender.line(lines.line(ping, ignoring));
}

// ---- configuration and lists -------------------------------------------------------------

void RoomState::log_line(const std::string& address, logging::Level level, std::function<void()> write) const {
  // The budget is charged now, but the writing waits for the release of the lock. Without a log
  // budget every line is written.
  if (!log_ || log_->allow(address, level, kTarget)) after_release(std::move(write));
}

void RoomState::configure(RoomConfig config) {
  // The digest is taken before the configuration is moved away. An empty password means that none
  // is asked for.
  password_digest_ = config.password.empty() ? std::nullopt : std::optional(md5_hex(config.password));
  config_ = std::move(config);
}

bool rooms_equal(const std::vector<RoomInfo>& a, const std::vector<RoomInfo>& b) {
  if (a.size() != b.size()) return false;
  // The order of users counts as well, so the same people listed in another order make the rooms
  // unequal.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].paused != b[i].paused || a[i].name != b[i].name || a[i].users != b[i].users) return false;
  return true;
}

std::vector<RoomInfo> RoomState::rooms_snapshot() const {
  std::vector<RoomInfo> out;
  out.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) out.push_back(RoomInfo{name, member_names(room.members), room.paused});
  return out;  // std::map keeps the names in byte order
}

std::vector<std::string> RoomState::member_names(const std::vector<ClientId>& members) const {
  std::vector<std::string> out;
  for (ClientId id : members)
    if (auto it = clients_.find(id); it != clients_.end()) out.push_back(it->second.username);
  return out;
}

// Call this after each change to the members. It makes a new list instead of editing the old one,
// so a summary already handed out stays as it was.
void RoomState::changed_members(Room& room) {
  room.names = std::make_shared<const std::vector<std::string>>(member_names(room.members));
}

RoomsSummary RoomState::summary() const {
  RoomsSummary out{.version = rooms_version(), .users = clients_.size(), .rooms = {}};
  out.rooms.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) out.rooms.push_back({name, room.names, room.paused});
  return out;
}

// While the version stands still, readers share the published summary and nothing is rebuilt. If
// two readers build versions 7 and 8 at once and 8 is published first, the reader with 7 leaves it
// in place and returns its own copy.
std::shared_ptr<const RoomsSummary> SharedRoomState::summary() {
  auto published = summary_.load();
  if (published && published->version == state_.rooms_version()) return published;
  auto fresh = std::make_shared<const RoomsSummary>(with([](RoomState& s) { return s.summary(); }));
  // Of two readers that rebuilt at once, the one that saw the later version stays.
  while (!(published && published->version >= fresh->version) && !summary_.compare_exchange_weak(published, fresh)) {
  }
  return fresh;
}

Client* RoomState::client(ClientId id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}

Room* RoomState::room(const std::string& name) {
  auto it = rooms_.find(name);
  return it == rooms_.end() ? nullptr : &it->second;
}

// ---- audiences and notices ------------------------------------------------------------

std::vector<ClientId> RoomState::user_audience(ClientId id) const {
  // The client itself is in either audience, so callers that mean only the others remove it.
  if (config_.isolate_rooms) return room_members(id);
  std::vector<ClientId> out;
  out.reserve(clients_.size());
  for (const auto& entry : clients_) out.push_back(entry.first);
  return out;
}

std::vector<ClientId> RoomState::room_members(ClientId id) const {
  auto c = clients_.find(id);
  if (c == clients_.end()) return {};
  auto r = rooms_.find(c->second.room);
  if (r == rooms_.end()) return {};
  return r->second.members;
}

// The message is encoded once and all recipients share the bytes. Ids that are no longer known are
// skipped.
void RoomState::send_to(const std::vector<ClientId>& ids, const Json& message) {
  if (ids.empty()) return;
  ++broadcasts_;
  auto line = std::make_shared<const std::string>(encode_line(message));
  Deferred* d = collecting;
  if (!d) {
    for (ClientId id : ids)
      if (auto it = clients_.find(id); it != clients_.end()) it->second.sender.line(line);
    return;
  }
  // Under the lock only each recipient's place in its order is taken; the lines are
  // queued once the lock is released.
  FanOut::Broadcast job;
  job.line = std::move(line);
  job.to.reserve(ids.size());
  for (ClientId id : ids)
    if (auto it = clients_.find(id); it != clients_.end()) job.to.push_back(it->second.sender.ticket());
  // Counts the tickets taken, not the ids given, because deliver subtracts one for each recipient
  // it serves.
  d->broadcasts_.left_ += job.to.size();
  d->broadcasts_.jobs_.push_back(std::move(job));
}

// Names the room the client is in at this moment, so a "left" notice has to be built before the
// client moves. An unknown id throws.
Json RoomState::user_message(ClientId id, const std::optional<Json>& file, const std::optional<Json>& event) const {
  const Client& c = clients_.at(id);
  Json entry = {{"room", {{"name", c.room}}}};
  if (file) entry["file"] = *file;
  if (event) entry["event"] = *event;
  return Json{{"Set", {{"user", {{c.username, std::move(entry)}}}}}};
}

Json RoomState::ready_message(ClientId id, bool manually_initiated) const {
  const Client& c = clients_.at(id);
  return Json{{"Set",
               {{"ready",
                 {{"username", c.username},
                  {"isReady", c.ready ? Json(*c.ready) : Json(nullptr)},
                  {"manuallyInitiated", manually_initiated}}}}}};
}

static std::vector<ClientId> without(std::vector<ClientId> ids, ClientId id) {
  std::erase(ids, id);
  return ids;
}

// ---- joining and leaving -------------------------------------------------------------

void RoomState::join_room(ClientId id, std::string_view requested, bool joined, double now) {
  std::string name(util::truncate_code_points(requested, kMaxRoomName));
  Client& c = clients_.at(id);

  // With isolated rooms the old room will not see the notice about the new one, so it is told that
  // the user left. On a first join the room name is still empty and there is no one to tell.
  if (config_.isolate_rooms && !c.room.empty())
    send_to(without(room_members(id), id), user_message(id, std::nullopt, Json{{"left", true}}));
  // Leaving comes first, and an emptied room is erased. A sole member who enters the same room
  // again therefore finds a new one, without the old playlist or position.
  leave_room(id);

  ++rooms_version_;
  auto [it, created] = rooms_.try_emplace(name);
  Room& room = it->second;
  if (created) room.last_update = now;
  const bool had_members = !room.members.empty();
  room.members.push_back(id);
  changed_members(room);
  c.room = name;
  // A newcomer starts where the room is; in a room that was empty it keeps the position it had.
  if (had_members) c.position = room_position(name, now);

  // At login the others get a "joined" event and the newcomer is left out. On a later move the
  // newcomer is told too, with no event.
  if (joined) {
    Json event = {{"joined", true}, {"version", c.version}, {"features", c.features}};
    send_to(without(user_audience(id), id), user_message(id, std::nullopt, event));
  } else {
    send_to(user_audience(id), user_message(id, std::nullopt, std::nullopt));
  }
  send_to(room_members(id), ready_message(id, false));

  Room& now_in = rooms_.at(name);
  c.send_set(Json{{"playlistChange", {{"user", optional_text(now_in.set_by)}, {"files", now_in.playlist}}}});
  c.send_set(Json{{"playlistIndex", {{"user", optional_text(now_in.set_by)}, {"index", now_in.playlist_index}}}});
}

// Does nothing for a client that is in no room. The client's own room name is left as it was,
// which lets remove_client still log it; an emptied room goes together with its playlist.
void RoomState::leave_room(ClientId id) {
  auto c = clients_.find(id);
  if (c == clients_.end()) return;
  auto r = rooms_.find(c->second.room);
  if (r == rooms_.end()) return;
  auto& members = r->second.members;
  const auto before = members.size();
  std::erase(members, id);
  if (members.size() == before) return;
  ++rooms_version_;
  if (members.empty())
    rooms_.erase(r);
  else
    changed_members(r->second);
}

void RoomState::remove_client(ClientId id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // The notice needs both the client's entry and its membership to find its text and audience, so
  // it comes before either is removed.
  send_to(without(user_audience(id), id), user_message(id, std::nullopt, Json{{"left", true}}));
  leave_room(id);
  Client gone = std::move(it->second);
  clients_.erase(it);
  log_line(gone.address, logging::Level::info, [user = gone.username, room = gone.room] {
    logging::info(kTarget, "Syncplay user left", {{"user", user}, {"room", room}});
  });
}

void RoomState::close_all() {
  // The close takes its place behind lines already ticketed for that client. No "left" notices are
  // sent, as everyone goes at once.
  for (auto& [id, c] : clients_) c.sender.close();
  clients_.clear();
  rooms_.clear();
  ++rooms_version_;
}

// ---- Hello -------------------------------------------------------------------------------

std::optional<std::string> RoomState::hello(ClientId id, const Json& hello, Outbox sender, double now,
                                            std::string address) {
  constexpr const char* kNotEnough = "Not enough Hello arguments";
  // All checks come before the first change, so a refused Hello leaves no client behind. The
  // returned text is the reason for the refusal; an empty optional means the client is logged in.
  if (!hello.is_object()) return kNotEnough;
  const Json* username = member(hello, "username");
  if (!username || !username->is_string()) return kNotEnough;
  const std::string user = std::string(util::trim(username->get_ref<const std::string&>()));
  if (user.empty()) return kNotEnough;
  const Json* room = member(hello, "room");
  const Json* room_name = room ? member(*room, "name") : nullptr;
  if (!room_name || !room_name->is_string()) return kNotEnough;
  const std::string room_text = std::string(util::trim(room_name->get_ref<const std::string&>()));
  if (room_text.empty()) return kNotEnough;
  // "realversion" wins when it is present, even if it is not text, in which case the Hello is
  // refused without trying "version".
  const Json* version = member(hello, "realversion");
  if (!version) version = member(hello, "version");
  if (!version || !version->is_string()) return kNotEnough;

  // The client is expected to send the MD5 digest in hex, not the password itself. A missing,
  // empty or non-text value gets a different answer from a wrong one.
  if (password_digest_) {
    const Json* password = member(hello, "password");
    if (!password || !password->is_string() || password->get_ref<const std::string&>().empty())
      return "Password required";
    if (!equal_ascii_ci(password->get_ref<const std::string&>(), *password_digest_)) return "Wrong password supplied";
  }

  // Names are unique over all rooms, not just within one: with "ann" and "ann_" taken, the next
  // "ann" becomes "ann__".
  std::string name = truncate_chars(user, config_.max_username_length);
  auto taken = [&](const std::string& n) {
    return std::any_of(clients_.begin(), clients_.end(), [&](const auto& e) { return e.second.username == n; });
  };
  while (taken(name)) name += '_';

  const Json* features = member(hello, "features");
  Client c{.position = std::nullopt,
           .username = name,
           .room = {},
           .version = version->get<std::string>(),
           .features = features && features->is_object() ? *features : Json::object(),
           .file = std::nullopt,
           .sender = std::move(sender),
           .last_update = now,
           .ready = std::nullopt,
           .address = std::move(address)};
  // The entry must exist before join_room, which looks it up and throws if it is missing.
  clients_.insert_or_assign(id, std::move(c));

  // Joining settles the room name that the reply carries, cut to its limit. The playlist lines
  // therefore take their places ahead of the Hello reply.
  join_room(id, room_text, true, now);

  Client& me = clients_.at(id);
  me.send(Json{{"Hello",
                {{"username", me.username},
                 {"room", {{"name", me.room}}},
                 {"version", me.version},
                 {"realversion", "1.7.4"},
                 {"motd", config_.motd},
                 {"features",
                  {{"isolateRooms", config_.isolate_rooms},
                   {"readiness", !config_.disable_ready},
                   {"managedRooms", false},
                   {"persistentRooms", false},
                   {"chat", !config_.disable_chat},
                   {"maxChatMessageLength", config_.max_chat_message_length},
                   {"maxUsernameLength", config_.max_username_length},
                   {"maxRoomNameLength", kMaxRoomName},
                   {"maxFilenameLength", kMaxFileName}}}}}});
  log_line(me.address, logging::Level::info, [user = me.username, room = me.room, id] {
    logging::info(kTarget, "Syncplay user joined", {{"user", user}, {"room", room}, {"client", id}});
  });
  return std::nullopt;
}

// ---- messages ------------------------------------------------------------------------------

bool RoomState::handle_message(ClientId id, const Json& message, double now) {
  // A client dropped for silence may still send; its connection ends then.
  if (!clients_.contains(id)) return false;
  // True keeps the client and false means it is done. One message may hold several commands, which
  // are carried out one after another.
  if (!message.is_object()) return true;
  for (const auto& [key, value] : message.items()) {
    if (key == "Chat") {
      if (!config_.disable_chat && value.is_string()) {
        const Client& c = clients_.at(id);
        Json chat = {
            {"Chat",
             {{"message", truncate_chars(value.get_ref<const std::string&>(), config_.max_chat_message_length)},
              {"username", c.username}}}};
        send_to(room_members(id), chat);
      }
    } else if (key == "Error") {
      // An error reported by the client ends its session, and any commands after it in the same
      // message are not looked at.
      log_line(clients_.at(id).address, logging::Level::debug,
               [error = value.dump(-1, ' ', false, Json::error_handler_t::replace)] {
                 logging::debug(kTarget, "Syncplay client reported an error", {{"error", error}});
               });
      return false;
    } else if (key == "Hello" || key == "TLS") {
      // already logged in; the connection answers TLS itself
    } else if (key == "List") {
      // Users are grouped by room. With isolated rooms the audience is the asker's own room, so no
      // other room appears.
      Json list = Json::object();
      for (ClientId other : user_audience(id)) {
        const Client& o = clients_.at(other);
        list[o.room][o.username] = {{"controller", false},
                                    {"features", o.features},
                                    {"file", o.file ? *o.file : Json::object()},
                                    {"isReady", o.ready ? Json(*o.ready) : Json(nullptr)}};
      }
      clients_.at(id).send(Json{{"List", std::move(list)}});
    } else if (key == "Set") {
      handle_set(id, value, now);
    } else if (key == "State") {
      handle_state(id, value, now);
    } else {
      log_line(clients_.at(id).address, logging::Level::debug, [command = key] {
        logging::debug(kTarget, "ignoring unknown Syncplay command", {{"command", command}});
      });
    }
    // Checked after each command, because the lookups above throw for a client that is gone.
    if (!clients_.contains(id)) return false;
  }
  return true;
}

void RoomState::handle_set(ClientId id, const Json& value, double now) {
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    // Both pointers are fetched again for each key: a "room" entry moves the client, and leaving
    // can erase the room that the last pointer led to.
    Client* c = client(id);
    if (!c) return;
    Room* r = room(c->room);
    // Always answered with a failure, in line with the Hello reply, which says that managed rooms
    // are not supported.
    if (key == "controllerAuth") {
      const Json* want = member(v, "room");
      std::string name = want && want->is_string() ? want->get<std::string>() : c->room;
      c->send_set(Json{{"controllerAuth", {{"user", c->username}, {"room", name}, {"success", false}}}});
    } else if (key == "features") {
      if (v.is_object()) c->features = v;
    } else if (key == "file") {
      // An empty object or any other type clears the file, and the others are not told.
      if (v.is_object() && !v.empty()) {
        Json file = v;
        if (auto it = file.find("name"); it != file.end() && it->is_string())
          *it = truncate_chars(it->get_ref<const std::string&>(), kMaxFileName);
        c->file = file;
        send_to(user_audience(id), user_message(id, file, std::nullopt));
      } else {
        c->file.reset();
      }
    } else if (key == "playlistChange") {
      const Json* files = member(v, "files");
      // A missing or malformed list counts as empty, which is valid and clears the playlist. At
      // the limits, 250 entries or 10,000 characters in total still pass; one more of either
      // refuses the whole list.
      std::vector<Json> list = files && files->is_array() ? files->get<std::vector<Json>>() : std::vector<Json>{};
      bool valid = list.size() <= kMaxPlaylistEntries;
      std::size_t chars = 0;
      for (const auto& f : list) {
        if (!valid) break;
        if (!f.is_string())
          valid = false;
        else
          chars += util::count_code_points(f.get_ref<const std::string&>());
      }
      valid = valid && chars <= kMaxPlaylistChars;
      if (valid) {
        if (r) {
          r->playlist = list;
          r->set_by = c->username;
        }
        send_to(room_members(id), Json{{"Set", {{"playlistChange", {{"user", c->username}, {"files", list}}}}}});
      } else if (r) {
        // The sender has already changed its own list, so it is sent the room's playlist and index
        // to go back to.
        c->send_set(Json{{"playlistChange", {{"user", optional_text(r->set_by)}, {"files", r->playlist}}}});
        c->send_set(Json{{"playlistIndex", {{"user", optional_text(r->set_by)}, {"index", r->playlist_index}}}});
      }
    } else if (key == "playlistIndex") {
      const Json* index = member(v, "index");
      Json idx = index ? *index : Json(nullptr);
      if (r) {
        r->playlist_index = idx;
        r->set_by = c->username;
      }
      send_to(room_members(id), Json{{"Set", {{"playlistIndex", {{"user", c->username}, {"index", idx}}}}}});
    } else if (key == "ready") {
      const Json* is_ready = member(v, "isReady");
      const Json* manual = member(v, "manuallyInitiated");
      const Json* user = member(v, "username");
      // A client can set only its own readiness; an entry naming someone else is passed over.
      // Without a boolean "isReady" the state becomes unknown and is sent as null.
      if (user && user->is_string() && user->get_ref<const std::string&>() != c->username) continue;
      c->ready = is_ready && is_ready->is_boolean() ? std::optional(is_ready->get<bool>()) : std::nullopt;
      send_to(room_members(id), ready_message(id, manual && manual->is_boolean() && manual->get<bool>()));
    } else if (key == "room") {
      const Json* name = member(v, "name");
      if (!name || !name->is_string()) continue;
      std::string trimmed(util::trim(name->get_ref<const std::string&>()));
      if (trimmed.empty()) continue;
      join_room(id, trimmed, false, now);
    }
  }
}

// ---- playback state -------------------------------------------------------------------

void RoomState::handle_state(ClientId id, const Json& value, double now) {
  Client* c = client(id);
  if (!c) return;

  // Only an echo of the latest count clears it. After two quick changes the count is 2, so an echo
  // of 1 belongs to the first and leaves the client ignored. The client's own count is stored to
  // be sent back once.
  if (const Json* ignoring = member(value, "ignoringOnTheFly"); ignoring && ignoring->is_object()) {
    const Json* server = member(*ignoring, "server");
    if (server && server->is_number_unsigned() && server->get<std::uint64_t>() == c->server_ignore)
      c->server_ignore = 0;
    const Json* client_count = member(*ignoring, "client");
    if (client_count && client_count->is_number_unsigned())
      c->client_ignore = static_cast<std::uint32_t>(client_count->get<std::uint64_t>());
  }

  const Json* playstate = member(value, "playstate");
  const bool has_playstate = playstate != nullptr;
  const double reported = number_or_zero(playstate ? member(*playstate, "position") : nullptr);
  std::optional<bool> paused;
  bool do_seek = false;
  if (playstate && playstate->is_object()) {
    if (const Json* p = member(*playstate, "paused"); p && p->is_boolean()) paused = p->get<bool>();
    if (const Json* s = member(*playstate, "doSeek"); s && s->is_boolean()) do_seek = s->get<bool>();
  }

  // Timing is taken even from a client whose playstate is ignored further down, so its next line
  // still carries fresh values.
  if (const Json* ping = member(value, "ping")) {
    c->client_latency_received_at = now;
    if (!ping->is_object()) {
      c->client_latency_calculation = 0;
    } else {
      c->client_latency_calculation = number_or_zero(member(*ping, "clientLatencyCalculation"));
      const double lc = number_or_zero(member(*ping, "latencyCalculation"));
      if (lc != 0) {
        // The client returns the server time it was last sent, so the difference is the round
        // trip: 100.2 now and 100.0 returned make 0.2 seconds. A negative result is kept as the
        // last one but stays out of the averages.
        const double rtt = now - lc;
        const double client_rtt = number_or_zero(member(*ping, "clientRtt"));
        c->last_rtt = rtt;
        if (rtt >= 0 && client_rtt >= 0) {
          // The average moves by 15 percent of each new reading: 0.2 followed by 0.4 gives 0.06 +
          // 0.17 = 0.23. Half of it is the one-way delay, plus the excess when the client measured
          // a shorter trip than the server.
          c->average_rtt = (1.0 - 0.85) * rtt + 0.85 * (c->average_rtt != 0 ? c->average_rtt : rtt);
          c->forward_delay = c->average_rtt * 0.5 + (client_rtt < rtt ? rtt - client_rtt : 0.0);
        }
      }
    }
  }

  // The client still shows the state from before a change we sent it.
  if (c->server_ignore != 0) return;
  Room* r = room(c->room);
  if (!r) return;
  // Reached only once the client has caught up with the last change, so one that never echoes it
  // is in time dropped by tick as silent.
  c->last_update = now;

  bool pause_changed = false;
  if (paused && *paused != r->paused) {
    r->paused = *paused;
    r->set_by = c->username;
    pause_changed = true;
    // The pause state is part of the rooms summary, so changing it must outdate the published one.
    ++rooms_version_;
  }
  // The report aged on its way here: 60.0 with a delay of 0.2 is taken as 60.2 during playback but
  // stays 60.0 when paused. A missing "paused" counts as playing.
  if (has_playstate) c->position = reported + (paused == true ? 0.0 : c->forward_delay);

  if (pause_changed || do_seek) {
    const double pos = c->position.value_or(0.0);
    r->position = pos;
    r->set_by = c->username;
    // All members are moved along. Otherwise room_position, which follows the member furthest
    // behind, could pull the room back to a place from before the seek.
    for (ClientId m : r->members)
      if (Client* mc = client(m)) mc->position = pos;
    ++broadcasts_;
    broadcast_state(*r, pos, do_seek, now);
  }
}

void RoomState::broadcast_state(const Room& r, double position, bool do_seek, double now) {
  Deferred* d = collecting;
  if (!d) {
    detail::StateLines lines(position, r.paused, do_seek, r.set_by);
    for (ClientId m : r.members)
      if (Client* mc = client(m)) mc->send_state(lines, true, now);
    return;
  }
  // Each member's bookkeeping is taken under the lock; its line is written with the rest of
  // the fan-out, after it.
  struct Lines {
    Lines(double at, bool paused, bool seek, const std::optional<std::string>& by) : playstate(at, paused, seek, by) {}
    detail::StateLines playstate;
    std::vector<std::pair<detail::StatePing, detail::StateIgnoring>> own;
  };
  // Shared because the job outlives this call and its function must be copyable, which StateLines
  // is not.
  auto lines = std::make_shared<Lines>(position, r.paused, do_seek, r.set_by);
  FanOut::Broadcast job;
  lines->own.reserve(r.members.size());
  job.to.reserve(r.members.size());
  for (ClientId m : r.members)
    if (Client* mc = client(m)) {
      // The values and the ticket are added together, so that index i means the same member in
      // both lists. Taking both under the lock also keeps the ignore counts in the order of the
      // lines.
      lines->own.push_back(mc->next_state(true, now));
      job.to.push_back(mc->sender.ticket());
    }
  // Each call writes into the one buffer of the shared playstate, so the lines of a job must not
  // be written by two threads at once.
  job.line_of = [lines](std::size_t i) { return lines->playstate.line(lines->own[i].first, lines->own[i].second); };
  d->broadcasts_.left_ += job.to.size();
  d->broadcasts_.jobs_.push_back(std::move(job));
}

std::optional<double> RoomState::room_position(const std::string& name, double now) {
  Room* r = room(name);
  if (!r) return std::nullopt;
  // A position older than a second is worked out again from the members, and the room then follows
  // the one furthest behind. This also changes the room's set_by, position and last_update.
  if (!r->members.empty() && now - r->last_update > 1.0) {
    const Client* candidate = nullptr;
    double candidate_pos = 0;
    auto extrapolated = [&](const Client& m) {
      const double p = m.position.value_or(0.0);
      // Members reported at different times, so positions are compared as of now. At time 100,
      // 50.0 reported at 99.5 counts as 50.5 and 49.8 reported at 98.8 as 51.0, so the first is
      // behind.
      return r->paused ? p : p + (now - m.last_update);
    };
    for (ClientId id : r->members) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      const Client& m = it->second;
      // The first member is only a fallback: it gives way to any later one with a position and a
      // file when it lacks either itself.
      if (!candidate) {
        candidate = &m;
        candidate_pos = extrapolated(m);
        continue;
      }
      if (m.position && m.file) {
        const double p = extrapolated(m);
        if (!candidate->position || !candidate->file || p < candidate_pos) {
          candidate = &m;
          candidate_pos = p;
        }
      }
    }
    if (candidate) {
      r->set_by = candidate->username;
      r->position = candidate->position ? std::optional(candidate_pos) : std::nullopt;
      r->last_update = now;
      return r->position;
    }
  }
  if (!r->position) return std::nullopt;
  // Between recalculations the stored position runs on with the clock: 50.5 becomes 50.9 after 0.4
  // seconds, or stays 50.5 while paused.
  return r->paused ? *r->position : *r->position + (now - r->last_update);
}

std::size_t RoomState::tick(double now) {
  // Silent clients are gathered first and removed after the loop, because removal changes the maps
  // the loop reads.
  std::vector<ClientId> silent;
  std::vector<ClientId> ids;
  ids.reserve(clients_.size());
  for (const auto& entry : clients_) ids.push_back(entry.first);
  // Within one pass a room's position is worked out once and its playstate written once:
  // every member is sent the same one.
  std::map<std::string, detail::StateLines, std::less<>> lines_of;
  for (ClientId id : ids) {
    Client& c = clients_.at(id);
    auto lines = lines_of.find(c.room);
    if (lines == lines_of.end()) {
      // Worked out before set_by is read below, since it may name another member there.
      auto pos = room_position(c.room, now);
      Room* r = room(c.room);
      if (!r) continue;
      lines = lines_of.try_emplace(c.room, pos.value_or(0.0), r->paused, false, r->set_by).first;
    }
    // Not a server change, so the ignore count does not rise and the client's own reports stay
    // welcome.
    c.send_state(lines->second, false, now);
    if (now - c.last_update > silence_limit_) {
      c.sender.close();
      silent.push_back(id);
    }
  }
  for (ClientId id : silent) {
    log_line(clients_.at(id).address, logging::Level::info, [id] {
      logging::info(kTarget, "Syncplay client timed out", {{"id", id}});
    });
    remove_client(id);
  }
  // The summaries are written after release, so that writing them does not hold up the room lock.
  if (log_) after_release([log = log_] { log->flush(); });
  return silent.size();
}

// ---- helpers -------------------------------------------------------------------------------

std::string truncate_chars(std::string_view text, std::uint64_t n) {
  // The limit is 64 bits wide and is capped before the cast; with a 32-bit size type, 4294967301
  // would otherwise wrap to 5.
  return std::string(util::truncate_code_points(text, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX))));
}

}  // namespace syncplay::room
