/*
 * Runs a private mosquitto broker for tests and gives them an MQTT client to watch and feed it.
 * Starting one picks free ports, makes certificates if TLS is asked for, writes the configuration
 * and launches the process, in that order, since each step uses what the earlier ones left in the
 * broker's directory. The client's callbacks run on libmosquitto's thread and hand their results
 * to the waiting test through the Subscriber's mutex, message list and condition variable. Setup
 * failures are thrown as exceptions, and the destructors stop the process and the client thread.
 */
#include "support/Broker.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/HttpClient.h"
#include "support/Program.h"
#include "support/Service.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

void run(const std::vector<std::string>& args) {
  ProgramResult result = runProgram(args, "");
  if (result.Status != 0)
    throw std::runtime_error("failed: " + args[0] + " " + (args.size() > 1 ? args[1] : ""));
}

// A CA of its own and a certificate for 127.0.0.1 and localhost that it signed.
void makeCertificates(Broker& broker) {
  const std::string dir = broker.Dir.Path;
  // Used for the CA and for the server, and each request creates a new key with it. The -nodes
  // option leaves the key unencrypted, so nothing asks for a passphrase.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), key.begin(), key.end());
  ca.insert(ca.end(), {"-subj", "/CN=Ambrel test CA", "-days", "2", "-keyout", dir + "/ca.key",
                       "-out", dir + "/ca.crt"});
  run(ca);
  std::vector<std::string> request = {"openssl", "req"};
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(), {"-subj", "/CN=localhost", "-keyout", dir + "/server.key", "-out",
                                 dir + "/server.csr"});
  run(request);
  // Clients check the host against the subjectAltName, and they connect by IP address, which the
  // CN does not cover. The extension goes into a file because openssl x509 takes it from there
  // when signing.
  writeFile(dir + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out",
       dir + "/server.crt"});
  broker.CaFile = dir + "/ca.crt";
}

void writeConfig(Broker& broker) {
  const std::string dir = broker.Dir.Path;
  // Without persistence, retained messages and sessions live in the broker's memory only, so a
  // restart loses them.
  std::string config = "per_listener_settings false\npersistence false\n";
  // Started as root, mosquitto switches to an unprivileged user, which might not be able to read
  // the files in this directory.
  if (::geteuid() == 0)
    config += "user root\n";
  if (broker.Options.User.empty()) {
    config += "allow_anonymous true\n";
  } else {
    run({"mosquitto_passwd", "-b", "-c", dir + "/passwords", broker.Options.User,
         broker.Options.Password});
    config += "allow_anonymous false\npassword_file " + dir + "/passwords\n";
  }
  config += "listener " + std::to_string(broker.Port) + " 127.0.0.1\n";
  if (broker.TlsPort != 0) {
    config += "listener " + std::to_string(broker.TlsPort) + " 127.0.0.1\n";
    config += "cafile " + dir + "/ca.crt\ncertfile " + dir + "/server.crt\nkeyfile " + dir +
              "/server.key\n";
  }
  writeFile(dir + "/mosquitto.conf", config);
}

void launch(Broker& broker) {
  const std::string dir = broker.Dir.Path;
  const std::string conf = dir + "/mosquitto.conf";
  const std::string log = dir + "/broker.log";
  // The argument array and both paths are built before the fork, because the child must not
  // allocate memory. The strings are writable arrays since execvp takes char* and not const char*.
  char program[] = "mosquitto";
  char option[] = "-c";
  std::string confArg = conf;
  char* argv[] = {program, option, confArg.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("cannot start mosquitto: fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A test that dies at once (a sanitizer's report, an abort) must not leave its broker
    // running. Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come any more. A changed parent
    // process id reveals that case.
    if (::getppid() != parent)
      ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // The log is opened for appending, so the output from before a restart is kept.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execvp(program, argv);
    ::_exit(127);
  }
  // Stored before the wait, so that the Broker's destructor ends the process if the wait below
  // throws.
  broker.Pid = pid;
  bool up = eventually(
      [&] {
        int status = 0;
        // This also catches a failed exec, which exits with 127. The process has been reaped at
        // this point, so Pid is reset to keep stopBroker from signalling a number that may be
        // reused.
        if (::waitpid(broker.Pid, &status, WNOHANG) == broker.Pid) {
          broker.Pid = -1;
          throw std::runtime_error("mosquitto ended at its start: " + readFile(log));
        }
        int fd = connectTcp(broker.Port);
        if (fd < 0)
          return false;
        ::close(fd);
        return true;
      },
      10s);
  if (!up)
    throw std::runtime_error("mosquitto did not listen: " + readFile(log));
}

void onSubscribe(mosquitto*, void* data, int, int, const int*) {
  auto& subscriber = *static_cast<Subscriber*>(data);
  std::lock_guard lock(subscriber.Mutex);
  subscriber.Subscribed = true;
  subscriber.Arrived.notify_all();
}

// libmosquitto frees the message after the callback, so topic and payload are copied. An empty
// message has a null payload and is stored as an empty string.
void onMessage(mosquitto*, void* data, const mosquitto_message* message) {
  auto& subscriber = *static_cast<Subscriber*>(data);
  std::lock_guard lock(subscriber.Mutex);
  subscriber.Messages.push_back(
      {message->topic,
       std::string(static_cast<const char*>(message->payload),
                   message->payload ? static_cast<std::size_t>(message->payloadlen) : 0),
       message->retain});
  subscriber.Arrived.notify_all();
}

}  // namespace

Broker::~Broker() {
  stopBroker(*this);
}

std::unique_ptr<Broker> startBroker(BrokerOptions options) {
  auto broker = std::make_unique<Broker>();
  broker->Options = std::move(options);
  broker->Port = freeTcpPort();
  if (broker->Options.Tls) {
    do
      broker->TlsPort = freeTcpPort();
    while (broker->TlsPort == broker->Port);
    makeCertificates(*broker);
  }
  writeConfig(*broker);
  launch(*broker);
  return broker;
}

void stopBroker(Broker& broker) {
  // The check also keeps kill from being called with -1, which would signal every process it may
  // reach. Since Pid is reset below, stopping twice does nothing.
  if (broker.Pid <= 0)
    return;
  ::kill(broker.Pid, SIGTERM);
  int status = 0;
  while (::waitpid(broker.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  broker.Pid = -1;
}

void restartBroker(Broker& broker) {
  stopBroker(broker);
  launch(broker);
}

Subscriber::~Subscriber() {
  // The order matters: the loop thread has to end before the handle is destroyed, and before the
  // members that its callbacks use go away.
  if (Handle != nullptr) {
    mosquitto_disconnect(Handle);
    mosquitto_loop_stop(Handle, true);
    mosquitto_destroy(Handle);
  }
}

std::unique_ptr<Subscriber> subscribe(const Broker& broker, const std::string& filter) {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
  auto subscriber = std::make_unique<Subscriber>();
  subscriber->Handle = mosquitto_new(nullptr, true, subscriber.get());
  if (subscriber->Handle == nullptr)
    throw std::runtime_error("mosquitto_new failed");
  mosquitto* handle = subscriber->Handle;
  if (!broker.Options.User.empty())
    mosquitto_username_pw_set(handle, broker.Options.User.c_str(), broker.Options.Password.c_str());
  // Set before the network thread starts, so that neither the SUBACK nor an early message can be
  // missed.
  mosquitto_subscribe_callback_set(handle, onSubscribe);
  mosquitto_message_callback_set(handle, onMessage);
  if (int rc = mosquitto_connect(handle, "127.0.0.1", broker.Port, 30); rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("subscriber: connect: ") + mosquitto_strerror(rc));
  if (int rc = mosquitto_subscribe(handle, nullptr, filter.c_str(), 1); rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("subscriber: subscribe: ") + mosquitto_strerror(rc));
  mosquitto_loop_start(handle);
  // Returning only after the SUBACK means that a message published from then on reaches this
  // subscriber. If the wait fails, the lock, declared last, is released before the Subscriber's
  // destructor stops the thread, whose callbacks take the same mutex.
  std::unique_lock lock(subscriber->Mutex);
  if (!subscriber->Arrived.wait_for(lock, 10s, [&] { return subscriber->Subscribed; }))
    throw std::runtime_error("subscriber: no SUBACK for " + filter);
  return subscriber;
}

std::optional<ReceivedMessage> waitForMessage(Subscriber& subscriber, std::string_view topic,
                                              std::chrono::milliseconds timeout,
                                              std::optional<std::string_view> payload,
                                              std::size_t after) {
  std::optional<ReceivedMessage> found;
  std::unique_lock lock(subscriber.Mutex);
  // Each wake-up searches again from index after, so messages that came before the call count too.
  // Passing the size of an earlier messagesSoFar result as after skips the old ones. The topic
  // must match exactly, without wildcards, and a timeout returns nullopt.
  subscriber.Arrived.wait_for(lock, timeout, [&] {
    for (std::size_t i = after; i < subscriber.Messages.size(); ++i) {
      const ReceivedMessage& message = subscriber.Messages[i];
      if (message.Topic == topic && (!payload || message.Payload == *payload)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<ReceivedMessage> messagesSoFar(Subscriber& subscriber) {
  std::lock_guard lock(subscriber.Mutex);
  return subscriber.Messages;
}

void publish(Subscriber& subscriber, const std::string& topic, std::string_view payload) {
  // Sent with QoS 1 and not retained. Success means that libmosquitto accepted the message, not
  // that the broker has acknowledged it.
  int rc = mosquitto_publish(subscriber.Handle, nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
}

}  // namespace ambrel::testing
