/*
 * Runs a small AMQP peer on a loopback port that notes the links clients attach and the messages
 * they send, and answers each delivery as its target address or "peer-action" property asks. Start
 * launches the Proton container on its own thread and waits for the port, which comes back through
 * a promise. The callbacks then fill the link records under a mutex, and Links copies them out.
 * Apart from that, a log sink collects the attach frames sent anywhere in the process. Destroying
 * the recorder stops the container and joins its thread.
 */
#include "tests/support/amqp_link_recorder.h"

#include <future>
#include <map>
#include <set>
#include <thread>

#include <proton/condition.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/logger.h>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/scalar.hpp>
#include <proton/source.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>

namespace tmxtest {
namespace {

// Shared by the whole process and not emptied between recorders, so frames from an earlier
// recorder are still in the list. The mutex is needed because Proton may log from several threads.
std::mutex framesMu;
std::vector<std::string> frames;

// The arrow marks outgoing frames. Client and peer run in one process, so the peer's own attach
// answers can be kept too.
void frameSink(intptr_t, pn_log_subsystem_t, pn_log_level_t, const char* message) {
  std::string_view text(message);
  if (text.find("-> @attach") == std::string_view::npos) return;
  std::lock_guard lock(framesMu);
  frames.emplace_back(text);
}

}  // namespace

namespace {

// Reaches the C delivery, to give a rejection its error condition.
class DeliveryAccess : public proton::delivery {
 public:
  // The copy is another handle to the same underlying delivery, so what is set through raw()
  // applies to the original.
  explicit DeliveryAccess(const proton::delivery& d) : proton::delivery(d) {}
  pn_delivery_t* raw() const { return pn_object(); }
};

}  // namespace

// The callbacks run on the container's thread while Links is called from others, so links_ is
// touched under mu_. closed_ needs no lock: the callbacks use it on that one thread, and Stop
// clears it after the join.
class AmqpLinkRecorder::Handler : public proton::messaging_handler, public proton::listen_handler {
 public:
  Handler() : container_(*this) {}

  void on_container_start(proton::container& c) override {
    try {
      // Port 0 lets the system pick a free port, known only in on_open. A failure to listen may
      // come as an exception or through on_error; both report -1.
      listener_ = c.listen("127.0.0.1:0", static_cast<proton::listen_handler&>(*this));
    } catch (const std::exception& e) {
      setPort(-1);
    }
  }
  // listen_handler
  void on_open(proton::listener& l) override { setPort(l.port()); }
  void on_error(proton::listener&, const std::string&) override { setPort(-1); }
  // messaging_handler
  void on_receiver_open(proton::receiver& r) override {
    AttachedLink link;
    link.containerId = r.connection().container_id();
    link.name = r.name();
    auto source = r.source();
    for (const auto& cap : source.capabilities()) link.sourceCapabilities.push_back(cap);
    auto target = r.target();
    link.targetAddress = target.address();
    link.targetDurability = static_cast<int>(target.durability_mode());
    {
      std::lock_guard lock(mu_);
      // The size before the push is the new link's position: 0 for the first. A position stays
      // valid when the vector grows, a pointer would not.
      index_[r] = links_.size();
      links_.push_back(link);
    }
    // Answer with the same target so the client sees an accepted link.
    // Every delivery is answered here, so that one that closes the
    // connection goes unanswered.
    r.open(proton::receiver_options().auto_accept(false).target(
        proton::target_options().address(target.address())));
  }
  void on_message(proton::delivery& d, proton::message& m) override {
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(d.receiver());
      if (it != index_.end()) {
        // Counted before the closed_ check, so messages that arrive after a close are recorded
        // although they get no answer.
        links_[it->second].messages++;
        const proton::scalar sequence = m.properties().get("sequence");
        // A missing sequence or one of another type is skipped, so sequences can be shorter than
        // the message count.
        if (sequence.type() == proton::LONG) {
          links_[it->second].sequences.push_back(proton::get<int64_t>(sequence));
        }
      }
    }
    const std::string address = d.receiver().target().address();
    std::string action;
    if (m.properties().exists("peer-action")) {
      action = proton::get<std::string>(m.properties().get("peer-action"));
    }
    // Nothing after the close is answered.
    if (closed_.contains(d.connection())) return;
    if (action == "close") {
      // The delivery itself is left without an outcome, so its sender cannot tell whether the
      // message was taken.
      closed_.insert(d.connection());
      d.connection().close(proton::error_condition("amqp:internal-error", "closed by the peer"));
      return;
    }
    if (address.starts_with("reject.") || action == "reject") {
      // The condition has to be set before reject(), which settles the delivery and sends the
      // outcome; reject() itself takes no condition.
      pn_condition_t* c = pn_disposition_condition(pn_delivery_local(DeliveryAccess(d).raw()));
      pn_condition_set_name(c, "amqp:precondition-failed");
      pn_condition_set_description(c, "not taken at this address");
      d.reject();
    } else if (address.starts_with("release.")) {
      d.release();
    } else if (address.starts_with("modify.")) {
      d.modify();
    } else {
      d.accept();
    }
  }
  // The default handler throws, which would end the container's run; a client's error must not
  // stop the peer.
  void on_error(const proton::error_condition&) override {}

  // The first result wins, since a promise set twice throws: a -1 from a later failure does not
  // replace a port already reported.
  void setPort(int port) {
    std::lock_guard lock(mu_);
    if (portSet_) return;
    portSet_ = true;
    port_.set_value(port);
  }

  std::vector<AttachedLink> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

  std::future<int> port() { return port_.get_future(); }
  void Run() {
    thread_ = std::jthread([this] {
      // An exception leaving the thread would end the process. Before the port is known, the -1
      // also frees Start from its wait.
      try {
        container_.run();
      } catch (const std::exception&) {
        setPort(-1);
      }
    });
  }
  void Stop() {
    container_.stop();
    // Joined before the clearing, because the callbacks use these containers. links_ is kept.
    if (thread_.joinable()) thread_.join();
    index_.clear();
    closed_.clear();
    listener_ = proton::listener();
  }

 private:
  proton::container container_;
  proton::listener listener_;
  std::jthread thread_;
  std::mutex mu_;
  bool portSet_ = false;
  std::promise<int> port_;
  std::vector<AttachedLink> links_;
  std::map<proton::receiver, size_t> index_;
  std::set<proton::connection> closed_;  // closed by a "close" message
};

std::vector<std::string> AmqpLinkRecorder::SentAttachFrames() {
  std::lock_guard lock(framesMu);
  return frames;
}

base::Result<std::unique_ptr<AmqpLinkRecorder>> AmqpLinkRecorder::Start() {
  pn_logger_set_log_sink(pn_default_logger(), frameSink, 0);
  pn_logger_set_mask(pn_default_logger(), PN_SUBSYSTEM_AMQP, PN_LEVEL_FRAME);
  std::unique_ptr<AmqpLinkRecorder> r(new AmqpLinkRecorder());
  r->handler_ = std::make_unique<Handler>();
  // The future can be taken only once, and is taken before the thread starts.
  auto port = r->handler_->port();
  r->handler_->Run();
  // On either failure below, the recorder's destructor stops the container and joins the thread.
  if (port.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return base::Fail("recorder: no port");
  r->port_ = port.get();
  if (r->port_ <= 0) return base::Fail("recorder: cannot listen");
  return r;
}

AmqpLinkRecorder::~AmqpLinkRecorder() {
  // Needed before the members go: the thread ignores its stop token, so its own join would wait
  // for a container still running.
  if (handler_) handler_->Stop();
}

std::vector<AttachedLink> AmqpLinkRecorder::Links() { return handler_->Links(); }

}  // namespace tmxtest
