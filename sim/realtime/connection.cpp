// The server side of the channel protocol for one connection.
#include "realtime/connection.h"

#include "realtime/hub_impl.h"
#include "realtime/topics.h"

namespace sim::realtime {

using nlohmann::json;

namespace {

// Reserved for heartbeats. OnMessage sends every frame on it to heartbeat before looking at the
// event, so it cannot be joined.
constexpr const char* kSystemTopic = "phoenix";

}  // namespace

Connection::Connection(Service& service, Identity identity) : service_(service), identity_(std::move(identity)) {}

void Connection::OnOpen(std::shared_ptr<server::WebSocketSession> session) {
  // The session is kept here and shared with the registry, which hands back the id that the later
  // hub calls of this connection use.
  session_ = std::move(session);
  id_ = service_.hub.impl().Open(session_, identity_.token);
}

void Connection::OnClose(int /*code*/) {
  // Does nothing when the hub has already removed the connection, as after an idle timeout.
  service_.hub.impl().Forget(id_);
  session_.reset();  // the session may hold this endpoint: break the cycle
}

void Connection::OnMessage(const std::string& text) {
  // The replies below use session_ without a test of their own, so messages before OnOpen or after
  // OnClose stop here.
  if (!session_) return;
  Hub::Impl& hub = service_.hub.impl();
  // Done before parsing, so whatever the client sends, heartbeats included, restarts its idle
  // time.
  hub.Touch(id_);
  const std::optional<Frame> frame = ParseFrame(text);
  if (!frame) {
    // Removed from the registry first, so broadcasts that start from now on no longer pick this
    // session.
    hub.Forget(id_);
    session_->Close(kCloseUnsupported, "malformed message");
    return;
  }
  // The order of these branches matters. A join must come before the membership test, as a topic
  // being joined has no stored reference yet; leaves and client events need one.
  if (frame->topic == kSystemTopic) {
    heartbeat(*frame);
  } else if (frame->event == "phx_join") {
    join(*frame);
  } else if (const auto joinRef = hub.JoinRefOf(id_, frame->topic); !joinRef) {
    send(frame->joinRef, frame->ref, frame->topic, "phx_reply", ErrorReply("unmatched topic"));
  } else if (frame->event == "phx_leave") {
    // Passes on the reference stored at the join, not the one in the leave message.
    leave(*frame, *joinRef);
  } else {
    push(*frame);
  }
}

void Connection::heartbeat(const Frame& frame) {
  if (frame.event != "heartbeat") {
    send(nullptr, frame.ref, kSystemTopic, "phx_reply", ErrorReply("unmatched topic"));
    return;
  }
  service_.hub.impl().CountHeartbeat();
  send(nullptr, frame.ref, kSystemTopic, "phx_reply", OkReply());
}

void Connection::join(const Frame& frame) {
  const std::optional<ProjectTopic> topic = ParseProjectTopic(frame.topic);
  if (!topic) {
    send(frame.joinRef, frame.ref, frame.topic, "phx_reply", ErrorReply("unmatched topic"));
    return;
  }
  if (!mayJoin(*topic)) {
    send(frame.joinRef, frame.ref, frame.topic, "phx_reply", ErrorReply("unauthorized"));
    return;
  }
  bool open = false;
  const auto previous = service_.hub.impl().Join(id_, frame.topic, frame.joinRef, open);
  // The checks on another thread can remove the connection at any moment before the join is
  // recorded, and then no reply is sent.
  if (!open) return;  // the connection is being closed
  // A second join of a topic replaces the first, which is closed.
  if (previous) send(*previous, *previous, frame.topic, "phx_close", json::object());
  send(frame.joinRef, frame.ref, frame.topic, "phx_reply", OkReply());
}

// The caller's joinRef is a copy, so it stays valid after Leave erases the stored one.
void Connection::leave(const Frame& frame, const json& joinRef) {
  service_.hub.impl().Leave(id_, frame.topic);
  send(joinRef, frame.ref, frame.topic, "phx_reply", OkReply());
  send(joinRef, joinRef, frame.topic, "phx_close", json::object());
}

// Client events go to every member of the topic, the sender included.
void Connection::push(const Frame& frame) {
  Hub::Impl& hub = service_.hub.impl();
  hub.CountPush(frame.event);
  // Both references are null, as the message answers no request.
  hub.SendToTopic(frame.topic, FormatFrame(nullptr, nullptr, frame.topic, frame.event, frame.payload));
}

bool Connection::mayJoin(const ProjectTopic& topic) const {
  const auto project = service_.store.FindProject(topic.projectId);
  // The topic's form must match the project's setting: "projects:7" is refused when project 7 is
  // private. All refusals look alike to the client.
  if (!project || project->deletedAt || project->isPrivate != topic.isPrivate) return false;
  const auto account = service_.store.AccountOfProject(topic.projectId);
  return account && account->id == identity_.accountId;
}

void Connection::send(const json& joinRef, const json& ref, const std::string& topic, const std::string& event,
                      const json& payload) {
  session_->Send(FormatFrame(joinRef, ref, topic, event, payload));
}

}  // namespace sim::realtime
