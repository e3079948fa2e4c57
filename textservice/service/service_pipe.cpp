// The service's pipe conversation with the desktop program: the connection, the envelope lines
// it sends, and the messages it receives, each checked against the activation and session.
#include "textservice/service/service.h"

#include "platform/tsf/tsf_system.h"

namespace tovami::textservice {

// Does nothing when already connected, so it may be called again on each chance to connect. The
// window must exist by now, because the pipe reports lines and closure to it, and "hello" goes out
// before "activate".
void Service::connect() {
  if (!hasFocus_ || !context_ || activation_.empty() || pipe_.connected()) return;
  auto token = CurrentProcessToken();
  std::uint32_t integrity = 0;
  if (!token || !ordinaryToken(*token, integrity)) return;
  std::string name = userPipe();
  if (name.empty()) return;
  if (pipe_.connect(name, window_, kPipeLine, kPipeClosed)) {
    send(u"hello");
    send(u"activate");
  }
}

void Service::send(const char16_t* op) {
  pipe_.send(envelopeLine(op, activation_, session_, build_, runtimeStarted()));
}

// While a dictation session is open the answer is "busy" with revision 0, and the typing session
// is not asked.
void Service::reply(const char* op, const WireMessage& message) {
  std::uint64_t revision = 0;
  const char* status = session_.empty() ? typing_->vocabulary(message, revision) : "busy";
  pipe_.send(vocabularyLine(op, activation_, message.request, revision, status));
}

void Service::rankSend(const std::string& body, std::uint64_t revision) {
  if (!pipe_.connected() || activation_.empty() || !session_.empty()) return;
  pipe_.send(body.empty() ? freezeLine(activation_, revision) : rankLine(activation_, revision, body));
}

void Service::rankSkipped(const std::string& reason, std::uint64_t eligible, std::uint64_t revision) {
  if (!pipe_.connected() || activation_.empty() || !session_.empty()) return;
  pipe_.send(skippedLine(activation_, revision, eligible, reason));
}

void Service::receive(const WireMessage& m) {
  // A message carrying an earlier activation is dropped here, so a late answer cannot touch the
  // context that has focus now.
  if (!hasFocus_ || !context_ || activation_.empty() || m.activation != activation_) return;
  if (m.op == u"keyboard_ranked") {
    if (session_.empty()) request(m);
  } else if (m.op == u"vocabulary_query") {
    reply("vocabulary_state", m);
  } else if (m.op == u"vocabulary_publish") {
    reply("vocabulary_published", m);
  } else if (m.op == u"begin") {
    // A second begin during an open session is ignored. Resetting markRevision_ to 0 means the
    // first mark must carry revision 1 or higher.
    if (session_.empty() && !m.session.empty()) {
      session_ = m.session;
      markRevision_ = 0;
      request(m);
    }
  } else if (m.op == u"mark") {
    // Marks apply only in rising order: after revision 5, another 5 or a late 4 is dropped.
    if (!session_.empty() && m.session == session_ && m.revision > markRevision_) {
      markRevision_ = m.revision;
      request(m);
    }
  } else if (m.op == u"commit") {
    if (!session_.empty() && m.session == session_) request(m);
  } else if (m.op == u"cancel") {
    if (!session_.empty() && m.session == session_) invalidate();
  }
}

}  // namespace tovami::textservice
