#include "http/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <list>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <set>
#include <strings.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/answer_plan.h"
#include "http/head_check.h"
#include "util/string_utils.h"
#include "util/worker_pool.h"

namespace crateward::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t body_piece_size = 1 << 20;
// A body's buffer starts this small and grows as its bytes arrive.
constexpr std::size_t body_piece_first = 4096;
// A piece is handed on once this much has arrived and the socket has
// nothing more at the moment.
constexpr std::size_t body_piece_minimum = 256 * 1024;
// The buffers one upload may hold (one being received, the others at its
// sink), and the full ones kept for reuse once bodies end.
constexpr int pieces_per_upload = 4;
constexpr std::size_t body_buffers_kept = 32;
constexpr std::size_t read_chunk = 16 * 1024;
// A file is sent in steps of this size: a larger step holds the thread in
// one call for longer and, measured, sends no faster.
constexpr std::size_t sendfile_chunk = 2 << 20;
// Over TLS a file passes through a buffer of this size.
constexpr std::size_t tls_file_chunk = 256 * 1024;
// Over TLS, what is written with more to follow waits in the connection up
// to this size, to go out with what follows in one record and one send (as
// MSG_MORE lets the kernel do for a plain socket); a head and a small body
// then cost one encryption and one system call.
constexpr std::size_t tls_cork_limit = 16 * 1024;
// Descriptors kept free for what handlers open (upload and object files,
// the index, pipes to child processes), per handler and overall.
constexpr long descriptors_per_handler = 8;
constexpr long descriptors_reserved = 64;
constexpr auto accept_retry = std::chrono::milliseconds(50);
const char* const continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The machine's cores, for the threads that mostly wait on the disk or an
// engine (upload writers, handlers that block): their number follows how
// much may wait at once, not how many cores run. Sized from the affinity,
// two writers for 16 clients' small uploads halved their rate.
unsigned machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// One I/O thread per core the process may run on (its affinity, as taskset
// or systemd's CPUAffinity= set it), each with an event loop of its own: a
// loop more than there are cores only waits for one of them, and a woken
// connection then waits behind the other loops' work.
unsigned io_thread_count() {
  static const unsigned count = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(machine_cores());
  }();
  return count;
}
// The handlers that may hold files open at once, on the I/O threads and
// the pools beside them, for the descriptors kept free.
unsigned handlers_with_files() { return std::max(16u, 4 * machine_cores()); }

// ---- answers ----

std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text ? text : name;
  std::free(text);
  return result;
}

// 500 with an empty body and a header that names the failure without any
// path of the file system; the whole text goes to standard error.
Response exception_answer(const Request& request, std::exception_ptr error) {
  std::string summary = "UNKNOWN", full = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    summary = e.code().message();
    full = e.what();
  } catch (const std::exception& e) {
    summary = demangled(typeid(e).name());
    full = e.what();
  } catch (...) {
  }
  utils::print_error("Unexpected error answering " + request.method + " " + utils::one_line(request.target) + ": " +
                     utils::one_line(full));
  Response response;
  response.set_text(500, "", "");
  response.headers.emplace("EXCEPTION_WHAT", utils::one_line(summary));
  return response;
}

template <typename Call>
auto guarded(const Request& request, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    return exception_answer(request, std::current_exception());
  }
}

Response empty_answer(int status) {
  Response response;
  response.set_text(status, "", "");
  return response;
}

}  // namespace

Limits limits_from_environment() {
  Limits limits;
  using ms = std::chrono::milliseconds;
  limits.head_time = ms(utils::env_positive_number("CRATEWARD_TEST_HEAD_MS", limits.head_time.count()));
  limits.idle_time = ms(utils::env_positive_number("CRATEWARD_TEST_IDLE_MS", limits.idle_time.count()));
  limits.keep_alive_time = ms(utils::env_positive_number("CRATEWARD_TEST_KEEP_ALIVE_MS", limits.keep_alive_time.count()));
  limits.stop_time = ms(utils::env_positive_number("CRATEWARD_TEST_STOP_MS", limits.stop_time.count()));
  limits.drop_time = ms(utils::env_positive_number("CRATEWARD_TEST_DROP_MS", limits.drop_time.count()));
  limits.body_memory = static_cast<std::size_t>(
      utils::env_positive_number("CRATEWARD_TEST_BODY_MEMORY", static_cast<long>(limits.body_memory)));
  return limits;
}

// ---- connections ----

namespace {

// What a passed deadline does: end the connection, or only the wait for the
// rest of a body that will be dropped, so that its answer still goes out.
enum class OnDeadline { close, interrupt };

class Mailbox;

// What one read or write on a connection did: the bytes it moved (> 0), the
// end of the stream (0), a failure (-1, with errno for a plain one), or
// nothing until the socket is ready for `wanted` (would_block).
constexpr ssize_t would_block = -2;
struct Moved {
  ssize_t count = -1;
  tcp::socket::wait_type wanted = tcp::socket::wait_read;
};

struct SessionFree {
  void operator()(SSL* session) const { SSL_free(session); }
};

// One client connection. Everything that touches it runs on the one thread
// of its event loop: the request loop and the watchdog that closes it once
// its deadline passes.
struct Connection {
  Connection(const asio::any_io_executor& home, Mailbox& mailbox, tcp::socket socket)
      : socket(std::move(socket)), watchdog(home), home(home), mailbox(&mailbox) {}

  int fd() { return socket.native_handle(); }
  // Reads into `into` (only looks at the next bytes when `peek`).
  Moved receive(char* into, std::size_t size, bool peek) {
    if (!open) return Moved{};
    if (tls) {
      ERR_clear_error();
      return tls_step(peek ? SSL_peek(tls.get(), into, clamped(size)) : SSL_read(tls.get(), into, clamped(size)));
    }
    while (true) {
      const ssize_t got = ::recv(fd(), into, size, peek ? MSG_PEEK : 0);
      if (got >= 0) return Moved{got};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Moved{would_block, tcp::socket::wait_read};
      return Moved{};
    }
  }
  // Writes from `from`; `more` tells a plain socket that more follows. Over
  // TLS a write that must wait is repeated with the same bytes.
  Moved transmit(const char* from, std::size_t size, bool more) {
    if (!open) return Moved{};
    if (tls) {
      ERR_clear_error();
      return tls_step(SSL_write(tls.get(), from, clamped(size)));
    }
    while (true) {
      const ssize_t sent = ::send(fd(), from, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (sent > 0) return Moved{sent};
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Moved{would_block, tcp::socket::wait_write};
      return Moved{};
    }
  }
  // One step of the TLS handshake: 1 when it is done.
  Moved handshake() {
    if (!open) return Moved{};
    ERR_clear_error();
    return tls_step(SSL_accept(tls.get()));
  }
  // Bytes that TLS has decrypted already, which no wait on the socket tells.
  bool tls_pending() const { return tls && SSL_pending(tls.get()) > 0; }
  // Tells the client that no more comes, when the session can still say it.
  void say_goodbye() {
    if (!tls || !open || !tls_ready || tls_broken) return;
    ERR_clear_error();
    SSL_shutdown(tls.get());
    ERR_clear_error();
  }
  // The result of an OpenSSL call, the thread's error queue left empty.
  Moved tls_step(int result) {
    if (result > 0) return Moved{result};
    const int error = SSL_get_error(tls.get(), result);
    Moved moved;
    if (error == SSL_ERROR_WANT_READ) {
      moved = Moved{would_block, tcp::socket::wait_read};
    } else if (error == SSL_ERROR_WANT_WRITE) {
      moved = Moved{would_block, tcp::socket::wait_write};
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      moved = Moved{0};
    } else {
      tls_broken = true;
      plain_request = ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
    }
    ERR_clear_error();
    return moved;
  }
  static int clamped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }
  std::size_t buffered() const { return in_end - in_begin; }
  const char* data() const { return in.get() + in_begin; }
  void consume(std::size_t count) {
    in_begin += count;
    if (in_begin == in_end) in_begin = in_end = 0;
  }
  // Room for at least `size` more bytes after what is buffered.
  void reserve(std::size_t size) {
    if (in_capacity - in_end >= size) return;
    if (in_begin > 0) {
      std::memmove(in.get(), data(), buffered());
      in_end -= in_begin;
      in_begin = 0;
    }
    if (in_capacity - in_end >= size) return;
    const std::size_t capacity = std::max(in_end + size, 2 * in_capacity);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (in_end > 0) std::memcpy(bigger.get(), in.get(), in_end);
    in = std::move(bigger);
    in_capacity = capacity;
  }
  // A connection that waits holds no input buffer larger than the one
  // reads begin with; that one is kept for the next request.
  void release_buffer() {
    if (buffered() > 0 || in_capacity <= read_chunk) return;
    in.reset();
    in_capacity = in_begin = in_end = 0;
  }
  void close() {
    if (!open) return;
    open = false;
    error_code ignored;
    socket.close(ignored);
    watchdog.cancel();
  }
  // The one setter of the deadline: the earlier of the current wait's own
  // limit and the bound of the step it belongs to (a dropped body's time).
  // When the bound comes first and `at_bound` is interrupt, reaching it
  // ends the wait (`interrupted`), not the connection. The watchdog is
  // re-armed whenever the deadline moves earlier than it is armed for.
  void set_deadline(std::chrono::milliseconds wait, Clock::time_point bound = Clock::time_point::max(),
                    OnDeadline at_bound = OnDeadline::close) {
    const Clock::time_point wait_end = Clock::now() + wait;
    deadline = std::min(wait_end, bound);
    on_deadline = bound < wait_end ? at_bound : OnDeadline::close;
    if (deadline < armed) watchdog.cancel();
  }
  // No deadline while the connection waits on its own work (the disk, a
  // handler on a pool), not on its client: the watchdog sleeps until the
  // next deadline is set.
  void clear_deadline() {
    deadline = Clock::time_point::max();
    on_deadline = OnDeadline::close;
  }

  tcp::socket socket;
  asio::steady_timer watchdog;
  asio::any_io_executor home;  // the event loop of its I/O thread
  Mailbox* mailbox;            // for tasks that other threads hand back
  Clock::time_point deadline = Clock::now();
  Clock::time_point armed = Clock::time_point::max();
  OnDeadline on_deadline = OnDeadline::close;
  bool interrupted = false;  // the deadline ended a wait, not the connection
  bool open = true;
  bool idle = false;  // waiting for the next request
  std::string peer;   // the peer's numeric address, asked for once
  // The TLS session of an HTTPS connection, on the socket's descriptor.
  std::unique_ptr<SSL, SessionFree> tls;
  bool tls_ready = false;      // its handshake is done
  bool tls_broken = false;     // a fatal error ended it
  bool plain_request = false;  // the handshake met a plain HTTP request
  std::string corked;          // TLS bytes written with more to follow
  std::unique_ptr<char[]> in;
  std::size_t in_capacity = 0, in_begin = 0, in_end = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// What a request's body looks like on the wire.
struct Framing {
  bool chunked = false;
  std::uint64_t length = 0;
  bool has_body() const { return chunked || length > 0; }
};

// How a body was read: to its end, stopped (the taker wanted no more, or
// the time to drop it ran out), cut by the client or its deadline,
// malformed, or not read at all since the memory of all bodies is taken.
enum class BodyEnd { complete, stopped, cut, malformed, no_memory };

// The memory held by the buffers of all bodies being read, within a bound,
// and a few buffers of the full size kept for reuse when bodies end.
class BodyMemory {
 public:
  explicit BodyMemory(std::size_t bound) : bound(bound) {}
  bool take(std::size_t size) {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
      if (size > bound || now > bound - size) return false;
    } while (!held.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t size) { held.fetch_sub(size, std::memory_order_relaxed); }
  // A buffer of body_piece_size bytes, reused when one was kept.
  std::unique_ptr<char[]> full_buffer() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!kept.empty()) {
        auto buffer = std::move(kept.back());
        kept.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(body_piece_size);
  }
  void keep(std::unique_ptr<char[]> buffer) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() < body_buffers_kept) kept.push_back(std::move(buffer));
  }

 private:
  const std::size_t bound;
  std::atomic<std::size_t> held{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<char[]>> kept;  // guarded by mutex
};

// Bytes of a body as they arrive; never zero-filled.
struct Buffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t filled = 0;
  char* data() const { return bytes.get(); }
  char* end() const { return bytes.get() + filled; }
  std::size_t room() const { return capacity - filled; }
};

// The memory one body's buffers take from the bound of all bodies, given
// back when the body ends. Its first buffer is taken when the first bytes
// arrive and grows to what arrives, up to `limit`; a body that flows takes
// further buffers of `limit` at once.
class BodyBuffers {
 public:
  BodyBuffers(BodyMemory& memory, std::size_t limit) : memory(memory), limit(limit) {}
  ~BodyBuffers() { memory.give_back(held); }
  BodyBuffers(const BodyBuffers&) = delete;
  BodyBuffers& operator=(const BodyBuffers&) = delete;

  // Grows towards room for `arriving` more bytes, or at least doubles when
  // the bound leaves no more; false when it cannot grow.
  bool grow(Buffer& buffer, std::size_t arriving) {
    if (buffer.capacity >= limit) return false;
    const std::size_t doubled = std::min(limit, std::max(body_piece_first, 2 * buffer.capacity));
    std::size_t size = std::min(limit, std::max(doubled, buffer.filled + arriving));
    if (!memory.take(size - buffer.capacity)) {
      size = doubled;
      if (!memory.take(size - buffer.capacity)) return false;
    }
    held += size - buffer.capacity;
    auto bigger = size == body_piece_size ? memory.full_buffer() : std::make_unique_for_overwrite<char[]>(size);
    if (buffer.filled > 0) std::memcpy(bigger.get(), buffer.data(), buffer.filled);
    buffer.bytes = std::move(bigger);
    buffer.capacity = size;
    return true;
  }
  // An empty buffer of `limit` bytes; false when the bound leaves none.
  bool take_full(Buffer& buffer) {
    if (!memory.take(limit)) return false;
    held += limit;
    buffer.bytes = limit == body_piece_size ? memory.full_buffer() : std::make_unique_for_overwrite<char[]>(limit);
    buffer.capacity = limit;
    buffer.filled = 0;
    return true;
  }
  // A buffer this body no longer needs; its memory counts until the end.
  void recycle(Buffer& buffer) {
    if (buffer.capacity == body_piece_size) memory.keep(std::move(buffer.bytes));
    buffer = Buffer{};
  }

 private:
  BodyMemory& memory;
  const std::size_t limit;
  std::size_t held = 0;
};

// Tasks other threads hand to one I/O thread: queued under a lock, with an
// eventfd that the thread's loop waits on. The eventfd is signalled with
// eventfd_write, which needs no wake-up of the loop by the library's own
// means (a write that could fail as any write can).
class Mailbox {
 public:
  explicit Mailbox(asio::io_context& loop) : descriptor(loop) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    descriptor.assign(fd);
  }
  // From any thread.
  void post(std::function<void()> task) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(task));
    }
    ::eventfd_write(descriptor.native_handle(), 1);
  }
  // Runs the tasks on the loop's thread as they arrive, until the loop
  // stops.
  asio::awaitable<void> deliver() {
    while (true) {
      error_code error;
      co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      eventfd_t ignored = 0;
      ::eventfd_read(descriptor.native_handle(), &ignored);
      std::deque<std::function<void()>> now;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        now.swap(tasks);
      }
      for (auto& task : now) task();
    }
  }

 private:
  asio::posix::stream_descriptor descriptor;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
};

// Takes a filled piece of a body and leaves `piece` empty with room again;
// false to have the rest dropped.
using PieceTaker = std::function<asio::awaitable<bool>(Buffer& piece)>;

// An upload's body on its way to its sink: each filled piece is handed as
// it is to the sink's writes, which run on a worker queue in order while
// the next pieces are received. The sink is used on the queue alone.
struct UploadPipe {
  UploadPipe(const asio::any_io_executor& home, Mailbox& mailbox, WorkerPool& writers, BodySink sink)
      : mailbox(mailbox), sink(std::move(sink)), queue(writers), returned(home) {}

  Mailbox& mailbox;  // of the connection's I/O thread
  BodySink sink;
  SerialQueue queue;
  // On the connection's thread: woken when a piece comes back or a task
  // after the writes is done.
  asio::steady_timer returned;
  std::vector<Buffer> spare;
  int pieces = 0;     // buffers taken for this upload
  int in_flight = 0;  // pieces at the sink
  bool refused = false;  // the sink wanted no more
  bool done = false;
  Response response;  // of finish, set on the queue before `done`
};

// Runs `task` on the pipe's queue after the writes handed on so far; `done`
// is then set on the connection's thread.
void after_writes(const std::shared_ptr<UploadPipe>& pipe, std::function<void()> task) {
  pipe->queue.post([pipe, task = std::move(task)] {
    task();
    pipe->mailbox.post([pipe] {
      pipe->done = true;
      pipe->returned.cancel();
    });
  });
}

// Hands a filled piece to the sink's writes; it comes back to the pipe's
// spare buffers once written.
void hand_to_writer(const std::shared_ptr<UploadPipe>& pipe, Buffer& piece) {
  ++pipe->in_flight;
  auto held = std::make_shared<Buffer>(std::move(piece));
  piece = Buffer{};
  pipe->queue.post([pipe, held] {
    const bool more = pipe->sink.write(held->data(), held->filled);
    pipe->mailbox.post([pipe, held, more] {
      --pipe->in_flight;
      pipe->refused = pipe->refused || !more;
      held->filled = 0;
      pipe->spare.push_back(std::move(*held));
      pipe->returned.cancel();
    });
  });
}

// Runs `work` on `pool` and resumes on the connection's thread with what it
// returned.
template <typename Result>
asio::awaitable<Result> run_on(WorkerPool& pool, const asio::any_io_executor& home, Mailbox& mailbox,
                               std::function<Result()> work) {
  struct State {
    explicit State(const asio::any_io_executor& home) : woken(home) {}
    asio::steady_timer woken;
    bool done = false;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(home);
  pool.post([state, &mailbox, work = std::move(work)] {
    try {
      state->result.emplace(work());
    } catch (...) {
      state->error = std::current_exception();
    }
    mailbox.post([state] {
      state->done = true;
      state->woken.cancel();
    });
  });
  while (!state->done) {
    state->woken.expires_at(Clock::time_point::max());
    error_code ignored;
    co_await state->woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->result);
}

// Waits until a piece comes back from the sink or a task after the writes
// is done.
asio::awaitable<void> wait_for_writer(UploadPipe& pipe) {
  pipe.returned.expires_at(Clock::time_point::max());
  error_code ignored;
  co_await pipe.returned.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The numeric address of the socket's peer ("" when it cannot be told).
std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, const Limits& limits, Observer observer)
      : router(router), limits(limits), observer(std::move(observer)), control(control_loop.get_executor()),
        signals(control, SIGTERM, SIGINT), stop_timer(control), body_memory(limits.body_memory) {
    for (unsigned i = 0; i < io_thread_count(); ++i) {
      auto& loop = io_loops.emplace_back(std::make_unique<asio::io_context>(1));
      io_guards.emplace_back(loop->get_executor());
      mailboxes.emplace_back(std::make_unique<Mailbox>(*loop));
    }
  }

  const Router& router;
  const Limits limits;
  const Observer observer;
  // Accepting, signals and the stop run on the thread that calls run().
  asio::io_context control_loop{1};
  asio::any_io_executor control;
  // The I/O threads' event loops, kept running until the stop.
  std::vector<std::unique_ptr<asio::io_context>> io_loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_guards;
  std::vector<std::unique_ptr<Mailbox>> mailboxes;  // one per loop
  std::size_t next_loop = 0;  // on the control thread
  // One listening socket, and its wait when descriptors run out.
  struct Listener {
    explicit Listener(const asio::any_io_executor& control) : acceptor(control), retry_timer(control) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
  };
  std::list<Listener> listeners;  // filled before run()
  asio::signal_set signals;
  asio::steady_timer stop_timer;
  std::atomic<bool> stopping{false};
  bool stopped = false;  // on the control thread
  long connection_cap = 0;
  std::mutex mutex;
  std::set<ConnectionPtr> connections;  // guarded by mutex
  std::shared_ptr<const TlsCredentials> tls;  // set before run(), for HTTPS
  BodyMemory body_memory;
  // Where upload bodies are written, off the I/O threads.
  WorkerPool writers{machine_cores()};
  // Where the handlers of a router whose handlers block run (none when
  // they do not).
  std::unique_ptr<WorkerPool> handlers =
      router.handlers_blocking() ? std::make_unique<WorkerPool>(handler_threads()) : nullptr;

  unsigned handler_threads() const {
    return std::max(handlers_with_files() - io_thread_count() - machine_cores(), router.handler_threads());
  }

  // Runs a handler's `work` on the I/O thread, or on the handlers' pool when
  // they block.
  template <typename Result>
  asio::awaitable<Result> handle(const ConnectionPtr& c, std::function<Result()> work) {
    if (!handlers) co_return work();
    c->clear_deadline();
    co_return co_await run_on<Result>(*handlers, c->home, *c->mailbox, std::move(work));
  }

  // ---- lifecycle ----
  void raise_descriptor_limit();
  bool bind_address(const addrinfo& address, std::string& why);
  asio::awaitable<void> accept_loop(Listener& listener);
  void start_connection(int fd);
  void end_connection(const ConnectionPtr& c);
  void on_signal(const error_code& error, int signal);
  void begin_stop();
  void finish_stop_if_done();

  // ---- one connection ----
  asio::awaitable<void> watch(ConnectionPtr c);
  asio::awaitable<void> serve(ConnectionPtr c);
  asio::awaitable<bool> handshake(const ConnectionPtr& c);
  asio::awaitable<bool> wait(const ConnectionPtr& c, tcp::socket::wait_type type);
  asio::awaitable<long> read_some(const ConnectionPtr& c);
  asio::awaitable<bool> send_all(const ConnectionPtr& c, const char* data, std::size_t size, bool more);
  asio::awaitable<bool> write_all(const ConnectionPtr& c, const char* data, std::size_t size, bool more);
  asio::awaitable<bool> send_file(const ConnectionPtr& c, int file, std::uint64_t offset, std::uint64_t size);
  asio::awaitable<bool> send_file_copied(const ConnectionPtr& c, int file, std::uint64_t offset, std::uint64_t size);
  asio::awaitable<int> read_head(const ConnectionPtr& c, HeadCheck& check);
  asio::awaitable<bool> exchange(const ConnectionPtr& c, const HeadCheck& check, bool last_allowed);
  asio::awaitable<BodyEnd> read_body(const ConnectionPtr& c, bhttp::request_parser<bhttp::buffer_body>& parser,
                                     const Framing& framing, const Clock::time_point& until, BodyBuffers& buffers,
                                     const PieceTaker& take);
  asio::awaitable<bool> refuse(const ConnectionPtr& c, const Request& request, bhttp::request_parser<bhttp::buffer_body>& parser,
                               const Framing& framing, Response& response, bool expect, bool keep_alive);
  asio::awaitable<bool> receive(const ConnectionPtr& c, const Request& request,
                                bhttp::request_parser<bhttp::buffer_body>& parser, const Framing& framing,
                                BodySink& sink, bool expect, bool keep_alive);
  asio::awaitable<bool> answer(const ConnectionPtr& c, const Request& request, Response& response, bool keep_alive,
                               std::uint64_t received = 0);
  asio::awaitable<bool> send_answer(const ConnectionPtr& c, const Request& request, Response& response,
                                    bool keep_alive, std::uint64_t& body_length);
  asio::awaitable<void> linger(const ConnectionPtr& c);
  asio::awaitable<bool> flush(const ConnectionPtr& c);
  asio::awaitable<bool> send_ranged_stream(const ConnectionPtr& c, const Request& request, const StreamBody& stream,
                                           const BodyPlan& plan);
};

Server::Server(const Router& router, const Limits& limits, Observer observer)
    : impl(std::make_unique<Impl>(router, limits, std::move(observer))) {}

Server::~Server() = default;

// An empty host is loopback alone: every loopback address the machine has
// (127.0.0.1, and ::1 where there is IPv6) is bound. Another host is bound
// at the first of its addresses that can be.
bool Server::listen(const std::string& host, int port, std::string& why) {
  const bool loopback = host.empty();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = loopback ? 0 : AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(loopback ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    why = resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved);
    return false;
  }
  bool failed = false;
  for (addrinfo* address = found; address && !failed; address = address->ai_next) {
    std::string error;
    if (impl->bind_address(*address, error)) {
      if (!loopback) break;
      continue;
    }
    // A loopback address of a family the machine lacks is passed over.
    const bool absent = errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL;
    if (why.empty() || !absent) why = error;
    if (loopback && !absent) failed = true;
  }
  ::freeaddrinfo(found);
  if (failed || impl->listeners.empty()) {
    impl->listeners.clear();
    return false;
  }
  why.clear();
  return true;
}

// Binds and listens at one address; false with errno and its text in `why`.
bool Server::Impl::bind_address(const addrinfo& address, std::string& why) {
  const int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    why = std::strerror(error);
    errno = error;
    return false;
  }
  Listener& listener = listeners.emplace_back(control);
  error_code error;
  listener.acceptor.assign(address.ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    listeners.pop_back();
    why = error.message();
    errno = error.value();
    return false;
  }
  return true;
}

void Server::run() {
  impl->raise_descriptor_limit();
  impl->signals.async_wait([this](const error_code& error, int signal) { impl->on_signal(error, signal); });
  for (auto& listener : impl->listeners) asio::co_spawn(impl->control, impl->accept_loop(listener), asio::detached);
  std::vector<std::thread> io_threads;
  for (std::size_t i = 0; i < impl->io_loops.size(); ++i) {
    asio::co_spawn(*impl->io_loops[i], impl->mailboxes[i]->deliver(), asio::detached);
    io_threads.emplace_back([loop = impl->io_loops[i].get()] { loop->run(); });
  }
  impl->control_loop.run();
  for (auto& thread : io_threads) thread.join();
  // What remains of the stop (closing the index) is not waited for by a
  // second signal.
  error_code ignored;
  impl->signals.clear(ignored);
}

void Server::serve_tls(std::shared_ptr<const TlsCredentials> credentials) { impl->tls = std::move(credentials); }

void Server::stop() {
  asio::post(impl->control, [this] { impl->begin_stop(); });
}

// ---- lifecycle ----

void Server::Impl::raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const long available = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  const long handlers_holding_files = std::max(handlers_with_files(), 2 * io_thread_count() + handler_threads());
  const long reserve = descriptors_reserved + descriptors_per_handler * handlers_holding_files;
  connection_cap = std::max(1L, available - reserve);
}

asio::awaitable<void> Server::Impl::accept_loop(Listener& listener) {
  tcp::acceptor& acceptor = listener.acceptor;
  asio::steady_timer& retry_timer = listener.retry_timer;
  while (!stopping) {
    error_code error;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (stopping) break;
    if (error) continue;
    while (!stopping) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: give the ones in use time to close.
          retry_timer.expires_after(accept_retry);
          co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        break;
      }
      bool full;
      {
        std::lock_guard<std::mutex> lock(mutex);
        full = static_cast<long>(connections.size()) >= connection_cap;
      }
      if (full) {
        ::close(fd);
        continue;
      }
      start_connection(fd);
    }
  }
}

void Server::Impl::start_connection(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The connection stays on the loop it is given here.
  const asio::any_io_executor home = io_loops[next_loop]->get_executor();
  Mailbox& mailbox = *mailboxes[next_loop];
  next_loop = (next_loop + 1) % io_loops.size();
  error_code error;
  tcp::socket socket(home);
  socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(home, mailbox, std::move(socket));
  if (tls) {
    c->tls.reset(tls->new_session());
    if (!c->tls || SSL_set_fd(c->tls.get(), fd) != 1) {
      ERR_clear_error();
      utils::print_error("Failed to begin a TLS session: out of memory; the connection is closed");
      return;
    }
  }
  // The handshake and the first head share this deadline.
  c->set_deadline(limits.head_time);
  {
    std::lock_guard<std::mutex> lock(mutex);
    connections.insert(c);
  }
  if (observer.connection_opened) observer.connection_opened();
  asio::co_spawn(home, serve(c), asio::detached);
  asio::co_spawn(home, watch(c), asio::detached);
}

void Server::Impl::end_connection(const ConnectionPtr& c) {
  c->say_goodbye();
  c->close();
  bool last;
  bool erased;
  {
    std::lock_guard<std::mutex> lock(mutex);
    erased = connections.erase(c) > 0;
    last = connections.empty();
  }
  if (erased && observer.connection_closed) observer.connection_closed();
  if (last && stopping) asio::post(control, [this] { finish_stop_if_done(); });
}

void Server::Impl::on_signal(const error_code& error, int signal) {
  if (error) return;
  if (stopping) {
    // A second signal: end at once, as the signal itself would.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  begin_stop();
  signals.async_wait([this](const error_code& next, int again) { on_signal(next, again); });
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  error_code ignored;
  for (Listener& listener : listeners) {
    listener.acceptor.close(ignored);
    listener.retry_timer.cancel();
  }
  std::vector<ConnectionPtr> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    open.assign(connections.begin(), connections.end());
  }
  for (const auto& c : open) {
    asio::post(c->home, [c] {
      if (c->idle) c->close();
    });
  }
  stop_timer.expires_after(limits.stop_time);
  stop_timer.async_wait([this](const error_code& error) {
    if (error) return;
    std::vector<ConnectionPtr> left;
    {
      std::lock_guard<std::mutex> lock(mutex);
      left.assign(connections.begin(), connections.end());
    }
    for (const auto& c : left) asio::post(c->home, [c] { c->close(); });
  });
  finish_stop_if_done();
}

void Server::Impl::finish_stop_if_done() {
  if (stopped) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connections.empty()) return;
  }
  stopped = true;
  stop_timer.cancel();
  for (auto& guard : io_guards) guard.reset();
  for (auto& loop : io_loops) loop->stop();
  control_loop.stop();
}

// ---- one connection ----

asio::awaitable<void> Server::Impl::watch(ConnectionPtr c) {
  while (c->open) {
    c->armed = c->deadline;
    c->watchdog.expires_at(c->armed);
    error_code error;
    co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, error));
    c->armed = Clock::time_point::max();
    if (!c->open || Clock::now() < c->deadline) continue;
    if (c->on_deadline == OnDeadline::close) {
      c->close();
      continue;
    }
    c->interrupted = true;
    c->set_deadline(limits.idle_time);
    c->socket.cancel(error);
  }
}

asio::awaitable<bool> Server::Impl::wait(const ConnectionPtr& c, tcp::socket::wait_type type) {
  if (!c->open) co_return false;
  if (type == tcp::socket::wait_read && c->tls_pending()) co_return true;
  error_code error;
  co_await c->socket.async_wait(type, asio::redirect_error(asio::use_awaitable, error));
  co_return !error && c->open;
}

// Reads what the socket has into the input buffer: the count, 0 at the end
// of the stream, -1 on failure or when the deadline closed the connection.
asio::awaitable<long> Server::Impl::read_some(const ConnectionPtr& c) {
  while (c->open) {
    // Nothing is allocated before bytes are there to read.
    if (c->in_capacity == 0) {
      const bool readable = co_await wait(c, tcp::socket::wait_read);
      if (!readable) co_return -1;
    }
    c->reserve(read_chunk);
    const Moved got = c->receive(c->in.get() + c->in_end, c->in_capacity - c->in_end, false);
    if (got.count > 0) {
      c->in_end += static_cast<std::size_t>(got.count);
      if (observer.received) observer.received(static_cast<std::uint64_t>(got.count));
      co_return got.count;
    }
    if (got.count == 0) co_return 0;
    if (got.count != would_block) co_return -1;
    if (!co_await wait(c, got.wanted)) co_return -1;
  }
  co_return -1;
}

// Over TLS, bytes with more to follow wait (see tls_cork_limit) and go out
// before or with the next ones; `more` false sends everything.
asio::awaitable<bool> Server::Impl::send_all(const ConnectionPtr& c, const char* data, std::size_t size, bool more) {
  if (!c->tls) co_return co_await write_all(c, data, size, more);
  if (c->corked.size() + size <= tls_cork_limit) {
    c->corked.append(data, size);
    if (more) co_return c->open;
    const std::string out = std::move(c->corked);
    c->corked.clear();
    co_return co_await write_all(c, out.data(), out.size(), false);
  }
  if (!c->corked.empty()) {
    const std::string out = std::move(c->corked);
    c->corked.clear();
    if (!co_await write_all(c, out.data(), out.size(), true)) co_return false;
  }
  co_return co_await write_all(c, data, size, more);
}

asio::awaitable<bool> Server::Impl::write_all(const ConnectionPtr& c, const char* data, std::size_t size, bool more) {
  while (size > 0 && c->open) {
    const Moved sent = c->transmit(data, size, more);
    if (sent.count > 0) {
      if (observer.sent) observer.sent(static_cast<std::uint64_t>(sent.count));
      data += sent.count;
      size -= static_cast<std::size_t>(sent.count);
      continue;
    }
    if (sent.count != would_block) co_return false;
    c->set_deadline(limits.idle_time);
    if (!co_await wait(c, sent.wanted)) co_return false;
  }
  co_return size == 0;
}

asio::awaitable<bool> Server::Impl::send_file(const ConnectionPtr& c, int file, std::uint64_t offset, std::uint64_t size) {
  if (c->tls) co_return co_await send_file_copied(c, file, offset, size);
  off_t position = static_cast<off_t>(offset);
  while (size > 0 && c->open) {
    const ssize_t sent = ::sendfile(c->fd(), file, &position, std::min<std::uint64_t>(size, sendfile_chunk));
    if (sent > 0) {
      if (observer.sent) observer.sent(static_cast<std::uint64_t>(sent));
      size -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) {
      utils::print_error("Failed to send a file: it is shorter than it was; the connection is closed");
      co_return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A client that went away is no failure of the service.
      const bool client_gone = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ETIMEDOUT;
      if (!client_gone) {
        utils::print_error(std::string("Failed to send a file: ") + std::strerror(errno) + "; the connection is closed");
      }
      co_return false;
    }
    c->set_deadline(limits.idle_time);
    if (!co_await wait(c, tcp::socket::wait_write)) co_return false;
  }
  co_return size == 0;
}

// Reads a file in pieces and writes each through the connection's TLS.
asio::awaitable<bool> Server::Impl::send_file_copied(const ConnectionPtr& c, int file, std::uint64_t offset,
                                                     std::uint64_t size) {
  const auto piece = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(size, tls_file_chunk)));
  while (size > 0 && c->open) {
    const ssize_t got = ::pread(file, piece.get(), std::min<std::uint64_t>(size, tls_file_chunk), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      utils::print_error(got == 0 ? std::string("Failed to send a file: it is shorter than it was; the connection is closed")
                                  : std::string("Failed to read a file: ") + std::strerror(errno) + "; the connection is closed");
      co_return false;
    }
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
    if (!co_await send_all(c, piece.get(), static_cast<std::size_t>(got), size > 0)) co_return false;
  }
  co_return size == 0;
}

// The server's side of a TLS handshake, within the deadline the connection
// has. A plain HTTP request is answered 400 in plain text.
asio::awaitable<bool> Server::Impl::handshake(const ConnectionPtr& c) {
  while (c->open) {
    const Moved step = c->handshake();
    if (step.count > 0) {
      c->tls_ready = true;
      co_return true;
    }
    if (step.count == would_block) {
      if (!co_await wait(c, step.wanted)) co_return false;
      continue;
    }
    if (!c->plain_request) co_return false;
    c->tls.reset();
    const Request none;
    Response refusal = empty_answer(400);
    co_await answer(c, none, refusal, false);
    co_await linger(c);
    co_return false;
  }
  co_return false;
}

asio::awaitable<void> Server::Impl::serve(ConnectionPtr c) {
  if (c->tls && !co_await handshake(c)) {
    end_connection(c);
    co_return;
  }
  for (int served = 0; served < limits.max_requests_per_connection && c->open; ++served) {
    if (c->buffered() == 0 && served > 0) {
      if (stopping) break;
      c->release_buffer();
      c->idle = true;
      c->set_deadline(limits.keep_alive_time);
      const bool more = co_await wait(c, tcp::socket::wait_read);
      c->idle = false;
      if (!more) break;
      c->set_deadline(limits.head_time);
    }
    HeadCheck check;
    const int status = co_await read_head(c, check);
    if (status < 0) break;
    if (status > 0) {
      const Request none;
      Response refusal = empty_answer(status);
      co_await answer(c, none, refusal, false);
      co_await linger(c);
      break;
    }
    const bool last_allowed = served + 1 >= limits.max_requests_per_connection;
    if (!co_await exchange(c, check, last_allowed)) break;
  }
  end_connection(c);
}

// Reads until the buffer holds a whole head. 0 when it does (`check` then
// describes it), a status for an answer that ends the connection, -1 when
// the connection ended or its deadline passed first.
asio::awaitable<int> Server::Impl::read_head(const ConnectionPtr& c, HeadCheck& check) {
  HeadScanner scanner(limits);
  while (true) {
    if (c->buffered() > 0) {
      const HeadCheck found = scanner.scan(c->data(), c->buffered());
      if (found.status != 0) co_return found.status;
      if (found.length > 0) {
        check = check_head(std::string_view(c->data(), found.length), limits);
        co_return check.status;
      }
    }
    // A client that closes before its head is whole gets no answer.
    if (co_await read_some(c) <= 0) co_return -1;
  }
}

asio::awaitable<bool> Server::Impl::exchange(const ConnectionPtr& c, const HeadCheck& check, bool last_allowed) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.body_limit(boost::none);
  error_code error;
  const std::size_t used = parser.put(asio::buffer(c->data(), check.length), error);
  const auto& message = parser.get();
  if (error || !parser.is_header_done() || used != check.length ||
      (message.version() != 10 && message.version() != 11) || message.method() == bhttp::verb::connect) {
    const Request none;
    Response refusal = empty_answer(400);
    co_await answer(c, none, refusal, false);
    co_await linger(c);
    co_return false;
  }
  // One valid Host (which a 1.1 request may not leave out), and no
  // Transfer-Encoding in a 1.0 request, whose framing it cannot be.
  const bool http_1_1 = message.version() == 11;
  const auto hosts = message.count(bhttp::field::host);
  const bool host_ok = hosts == 1 ? valid_host(message[bhttp::field::host]) : hosts == 0 && !http_1_1;
  if (!host_ok || (!http_1_1 && check.chunked)) {
    const Request none;
    Response refusal = empty_answer(400);
    co_await answer(c, none, refusal, false);
    co_await linger(c);
    co_return false;
  }
  c->consume(check.length);

  Request request;
  request.arrived = Clock::now();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::string origin = origin_form(request.target);
  const std::size_t query = origin.find('?');
  request.path = percent_decode(origin.substr(0, query), false);
  if (query != std::string::npos) request.params = parse_params(origin.substr(query + 1));
  for (const auto& field : message) {
    request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  const Framing framing{check.chunked, check.content_length};
  // A 1.0 client is never sent an interim answer.
  const bool expect = framing.has_body() && http_1_1 && utils::iequals(utils::trim(request.header("Expect")), "100-continue");
  const bool keep_alive = parser.keep_alive() && !last_allowed && !stopping;

  const Router::Match route = router.find(request);
  if (route.body_handler) {
    BodyAnswer answer = co_await handle<BodyAnswer>(
        c, [&] { return guarded(request, [&]() -> BodyAnswer { return (*route.body_handler)(request); }); });
    if (auto* sink = std::get_if<BodySink>(&answer)) {
      co_return co_await receive(c, request, parser, framing, *sink, expect, keep_alive);
    }
    co_return co_await refuse(c, request, parser, framing, std::get<Response>(answer), expect, keep_alive);
  }
  Response response = empty_answer(404);
  if (route.handler) {
    response = co_await handle<Response>(c, [&] { return guarded(request, [&] { return (*route.handler)(request); }); });
  }
  if (framing.has_body()) {
    co_return co_await refuse(c, request, parser, framing, response, expect, keep_alive);
  }
  co_return co_await answer(c, request, response, keep_alive);
}

// Reads a body to its end, handing each piece to `take` (which answers
// false to have the rest dropped). Pieces are large (at least 256 KiB unless
// the body ends sooner, or the buffers' limit is smaller), but the first
// buffer holds only what has arrived. Once `until` passes, the reading
// stops. The bytes read are counted before every wait and at the end.
asio::awaitable<BodyEnd> Server::Impl::read_body(const ConnectionPtr& c, bhttp::request_parser<bhttp::buffer_body>& parser,
                                                 const Framing& framing, const Clock::time_point& until,
                                                 BodyBuffers& buffers, const PieceTaker& take) {
  Buffer piece;
  std::uint64_t uncounted = 0;
  auto count = [&] {
    if (uncounted > 0 && observer.received) observer.received(uncounted);
    uncounted = 0;
  };
  auto ended_waiting = [&] { return c->interrupted ? BodyEnd::stopped : BodyEnd::cut; };
  c->interrupted = false;
  auto set_deadline = [&] { c->set_deadline(limits.idle_time, until, OnDeadline::interrupt); };
  if (!framing.chunked) {
    std::uint64_t left = framing.length;
    while (left > 0) {
      const std::size_t from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(c->buffered(), left));
      if (piece.capacity == 0 && from_buffer == 0) {
        // Nothing has arrived, so no buffer is taken yet; a look tells the
        // end of the stream from a wait.
        char next;
        const Moved seen = c->receive(&next, 1, true);
        if (seen.count == 0) co_return BodyEnd::cut;
        if (seen.count < 0) {
          if (seen.count != would_block) co_return BodyEnd::cut;
          if (Clock::now() >= until) co_return BodyEnd::stopped;
          set_deadline();
          if (!co_await wait(c, seen.wanted)) co_return ended_waiting();
          continue;
        }
      }
      // Room in the piece: it grows, or is handed on when full. The first
      // bytes of a body find no room when the memory of all bodies is taken.
      if (piece.room() == 0 && !buffers.grow(piece, from_buffer)) {
        if (piece.filled == 0) co_return BodyEnd::no_memory;
        if (!co_await take(piece)) co_return BodyEnd::stopped;
      }
      if (from_buffer > 0) {
        const std::size_t now = std::min(from_buffer, piece.room());
        std::memcpy(piece.end(), c->data(), now);
        c->consume(now);
        c->release_buffer();
        piece.filled += now;
        left -= now;
        continue;
      }
      const Moved got = c->receive(piece.end(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.room(), left)), false);
      if (got.count > 0) {
        uncounted += static_cast<std::uint64_t>(got.count);
        piece.filled += static_cast<std::size_t>(got.count);
        left -= static_cast<std::uint64_t>(got.count);
        continue;
      }
      count();
      if (got.count != would_block) co_return BodyEnd::cut;
      if (piece.filled >= body_piece_minimum && !co_await take(piece)) co_return BodyEnd::stopped;
      if (Clock::now() >= until) co_return BodyEnd::stopped;
      set_deadline();
      if (!co_await wait(c, got.wanted)) co_return ended_waiting();
    }
    count();
    co_return piece.filled == 0 || co_await take(piece) ? BodyEnd::complete : BodyEnd::stopped;
  }
  while (!parser.is_done()) {
    if (c->buffered() > 0) {
      if (piece.room() == 0 && !buffers.grow(piece, c->buffered())) {
        if (piece.filled == 0) co_return BodyEnd::no_memory;
        if (!co_await take(piece)) co_return BodyEnd::stopped;
      }
      const std::size_t room = piece.room();
      auto& body = parser.get().body();
      body.data = piece.end();
      body.size = room;
      body.more = true;
      error_code error;
      const std::size_t used = parser.put(asio::buffer(c->data(), c->buffered()), error);
      c->consume(used);
      piece.filled += room - body.size;
      if (parser.is_done()) break;
      if (error == bhttp::error::need_buffer || piece.room() == 0) continue;
      if (error && error != bhttp::error::need_more) co_return BodyEnd::malformed;
      if (used > 0 && c->buffered() > 0) continue;
    }
    if (Clock::now() >= until) co_return BodyEnd::stopped;
    set_deadline();
    if (co_await read_some(c) <= 0) co_return ended_waiting();
  }
  co_return piece.filled == 0 || co_await take(piece) ? BodyEnd::complete : BodyEnd::stopped;
}

// Answers a request whose body will not be used. With "Expect:
// 100-continue" the client has not sent the body yet: the answer goes at
// once and ends the connection. Otherwise the body is dropped within the
// bounds of time and bytes and the connection goes on; a body beyond the
// bounds gets its answer with "Connection: close". A form body over the
// limit is answered 413, as on every route.
asio::awaitable<bool> Server::Impl::refuse(const ConnectionPtr& c, const Request& request,
                                           bhttp::request_parser<bhttp::buffer_body>& parser,
                                           const Framing& framing, Response& response, bool expect,
                                           bool keep_alive) {
  const bool form = is_form_body(request);
  if (!expect && !framing.chunked && form && framing.length > form_body_limit) response = empty_answer(413);
  if (expect || (!framing.chunked && framing.length > limits.drop_bytes)) {
    co_await answer(c, request, response, false);
    co_await linger(c);
    co_return false;
  }
  const auto give_up = Clock::now() + limits.drop_time;
  std::uint64_t dropped = 0;
  const PieceTaker drop = [&](Buffer& piece) -> asio::awaitable<bool> {
    dropped += piece.filled;
    piece.filled = 0;
    co_return dropped <= limits.drop_bytes && Clock::now() < give_up;
  };
  // Dropped bytes pass through a small buffer.
  BodyBuffers buffers(body_memory, read_chunk);
  const BodyEnd end = co_await read_body(c, parser, framing, give_up, buffers, drop);
  if (end == BodyEnd::cut) co_return false;
  if (end == BodyEnd::malformed) response = empty_answer(400);
  if (form && dropped > form_body_limit) response = empty_answer(413);
  if (end != BodyEnd::complete) {
    co_await answer(c, request, response, false, dropped);
    co_await linger(c);
    co_return false;
  }
  co_return co_await answer(c, request, response, keep_alive, dropped);
}

asio::awaitable<bool> Server::Impl::receive(const ConnectionPtr& c, const Request& request,
                                            bhttp::request_parser<bhttp::buffer_body>& parser,
                                            const Framing& framing, BodySink& sink, bool expect, bool keep_alive) {
  if (expect) {
    const bool sent = co_await send_all(c, continue_line, std::strlen(continue_line), false);
    if (!sent) co_return false;
  }
  const bool form = is_form_body(request);
  std::string form_text;
  std::uint64_t size = 0, dropped = 0;
  bool over_form_limit = false;
  auto give_up = Clock::time_point::max();
  BodyBuffers buffers(body_memory, body_piece_size);
  const auto pipe = std::make_shared<UploadPipe>(c->home, *c->mailbox, writers, std::move(sink));
  sink = BodySink{};
  const PieceTaker take = [&](Buffer& piece) -> asio::awaitable<bool> {
    size += piece.filled;
    if (form && !over_form_limit) {
      form_text.append(piece.data(), std::min<std::size_t>(piece.filled, form_body_limit + 1 - form_text.size()));
      over_form_limit = size > form_body_limit;
    }
    if (over_form_limit || pipe->refused) {
      // What follows is dropped, within bounds.
      if (give_up == Clock::time_point::max()) give_up = Clock::now() + limits.drop_time;
      dropped += piece.filled;
      piece.filled = 0;
      co_return dropped <= limits.drop_bytes && Clock::now() < give_up;
    }
    hand_to_writer(pipe, piece);
    // The next piece: a buffer back from the sink, another one while the
    // upload holds fewer than its share, or the wait for one to come back.
    while (true) {
      if (!pipe->spare.empty()) {
        piece = std::move(pipe->spare.back());
        pipe->spare.pop_back();
        break;
      }
      if (pipe->pieces < pieces_per_upload && buffers.take_full(piece)) {
        ++pipe->pieces;
        break;
      }
      c->clear_deadline();
      co_await wait_for_writer(*pipe);
    }
    co_return true;
  };
  const BodyEnd end = co_await read_body(c, parser, framing, give_up, buffers, take);
  c->clear_deadline();
  while (pipe->in_flight > 0) co_await wait_for_writer(*pipe);
  for (Buffer& spare : pipe->spare) buffers.recycle(spare);
  const bool whole = end == BodyEnd::complete;
  if (end == BodyEnd::cut || end == BodyEnd::malformed || end == BodyEnd::no_memory || over_form_limit) {
    // Abandoned without finishing.
    after_writes(pipe, [pipe] { pipe->sink = BodySink{}; });
    while (!pipe->done) co_await wait_for_writer(*pipe);
    if (end == BodyEnd::cut && !c->open) co_return false;
    Response refusal;
    if (end == BodyEnd::no_memory) {
      refusal.set_text(503, "Too many request bodies in progress", "text/plain");
    } else {
      refusal = empty_answer(over_form_limit && end != BodyEnd::malformed && end != BodyEnd::cut ? 413 : 400);
    }
    const bool kept = co_await answer(c, request, refusal, whole && keep_alive, size);
    if (!whole) co_await linger(c);
    co_return kept && whole;
  }
  // The sink finishes (the file synced, the index written) on its queue,
  // off this thread.
  const Params form_params = form ? parse_params(form_text) : Params{};
  after_writes(pipe, [pipe, &request, form_params] {
    pipe->response = guarded(request, [&] { return pipe->sink.finish(form_params); });
    pipe->sink = BodySink{};
  });
  while (!pipe->done) co_await wait_for_writer(*pipe);
  Response response = std::move(pipe->response);
  const bool kept = co_await answer(c, request, response, whole && keep_alive, size);
  if (!whole) co_await linger(c);
  co_return kept && whole;
}

// Sends an answer, then reports the exchange; false when the connection
// must end after it (or ended).
asio::awaitable<bool> Server::Impl::answer(const ConnectionPtr& c, const Request& request, Response& response,
                                           bool keep_alive, std::uint64_t received) {
  std::uint64_t body_length = 0;
  if (!observer.exchanged) {
    const bool kept = co_await send_answer(c, request, response, keep_alive, body_length);
    co_return co_await flush(c) && kept;
  }
  // Told before the answer, which may end the connection.
  if (c->peer.empty()) c->peer = peer_address(c->fd());
  std::string client = c->peer;
  bool kept = co_await send_answer(c, request, response, keep_alive, body_length);
  kept = co_await flush(c) && kept;
  const auto now = Clock::now();
  const auto arrived = request.arrived == Clock::time_point{} ? now : request.arrived;
  observer.exchanged(Exchange{request, response, std::move(client), body_length, received, now - arrived});
  co_return kept;
}

asio::awaitable<bool> Server::Impl::send_answer(const ConnectionPtr& c, const Request& request, Response& response,
                                                bool keep_alive, std::uint64_t& body_length) {
  keep_alive = keep_alive && !stopping;
  const BodyPlan plan = plan_body(request, response);
  body_length = request.method == "HEAD" ? 0 : plan.size;
  if (observer.answered) observer.answered(request, response.status);
  const std::string head = answer_head(response, plan.size, keep_alive, limits);
  if (request.method == "HEAD" || plan.size == 0) {
    co_return co_await send_all(c, head.data(), head.size(), false) && keep_alive;
  }
  if (auto* text = std::get_if<std::string>(&response.body)) {
    std::string out = head;
    for (const auto& segment : plan.segments) {
      out += segment.literal ? segment.text : text->substr(segment.offset, segment.size);
    }
    co_return co_await send_all(c, out.data(), out.size(), false) && keep_alive;
  }
  if (!co_await send_all(c, head.data(), head.size(), true)) co_return false;
  if (auto* file = std::get_if<FileBody>(&response.body)) {
    for (const auto& segment : plan.segments) {
      bool sent;
      if (segment.literal) {
        sent = co_await send_all(c, segment.text.data(), segment.text.size(), true);
      } else {
        sent = co_await send_file(c, file->fd(), segment.offset, segment.size);
      }
      if (!sent) co_return false;
    }
    co_return keep_alive;
  }
  auto& stream = std::get<StreamBody>(response.body);
  if (stream.produce_range) co_return co_await send_ranged_stream(c, request, stream, plan) && keep_alive;
  // A streamed body: pieces are made in order, and the bytes before or
  // between the planned spans are made and dropped.
  std::string piece;
  std::uint64_t piece_start = 0;
  bool more = true;
  for (const auto& segment : plan.segments) {
    if (segment.literal) {
      if (!co_await send_all(c, segment.text.data(), segment.text.size(), false)) co_return false;
      continue;
    }
    std::uint64_t position = segment.offset;
    const std::uint64_t end = segment.offset + segment.size;
    while (position < end) {
      while (position >= piece_start + piece.size()) {
        // The producer ended before the length it promised.
        if (!more) co_return false;
        piece_start += piece.size();
        piece.clear();
        try {
          more = co_await handle<bool>(c, [&] { return stream.produce(piece); });
        } catch (...) {
          exception_answer(request, std::current_exception());
          co_return false;
        }
      }
      const std::uint64_t within = position - piece_start;
      const std::uint64_t take = std::min<std::uint64_t>(end, piece_start + piece.size()) - position;
      if (!co_await send_all(c, piece.data() + within, take, false)) co_return false;
      position += take;
    }
  }
  co_return keep_alive;
}

// Sends each planned span of a body that is read from where the span starts.
asio::awaitable<bool> Server::Impl::send_ranged_stream(const ConnectionPtr& c, const Request& request,
                                                       const StreamBody& stream, const BodyPlan& plan) {
  for (const auto& segment : plan.segments) {
    if (segment.literal) {
      if (!co_await send_all(c, segment.text.data(), segment.text.size(), false)) co_return false;
      continue;
    }
    std::uint64_t left = segment.size;
    try {
      StreamBody::Producer produce = co_await handle<StreamBody::Producer>(
          c, [&] { return stream.produce_range(segment.offset, segment.offset + segment.size - 1); });
      std::string piece;
      bool more = true;
      while (left > 0) {
        // The producer ended before the length it promised.
        if (!more) co_return false;
        piece.clear();
        more = co_await handle<bool>(c, [&] { return produce(piece); });
        const std::uint64_t take = std::min<std::uint64_t>(left, piece.size());
        if (!co_await send_all(c, piece.data(), take, false)) co_return false;
        left -= take;
      }
    } catch (...) {
      exception_answer(request, std::current_exception());
      co_return false;
    }
  }
  co_return true;
}

// Sends what waits over TLS with more to follow.
asio::awaitable<bool> Server::Impl::flush(const ConnectionPtr& c) {
  if (c->corked.empty()) co_return true;
  co_return co_await send_all(c, "", 0, false);
}

// Ends a connection whose client may still be sending: the answer is out,
// so the sending side is shut and what still arrives is read and dropped
// for a short while, so that closing with unread bytes does not reset the
// connection before the client has read the answer.
asio::awaitable<void> Server::Impl::linger(const ConnectionPtr& c) {
  if (!c->open) co_return;
  c->say_goodbye();
  ::shutdown(c->fd(), SHUT_WR);
  const auto give_up = Clock::now() + limits.drop_time;
  std::uint64_t dropped = 0;
  c->set_deadline(std::min(limits.drop_time, limits.idle_time));
  while (c->open && Clock::now() < give_up && dropped <= 64 * limits.drop_bytes) {
    c->consume(c->buffered());
    const long got = co_await read_some(c);
    if (got <= 0) break;
    dropped += static_cast<std::uint64_t>(got);
  }
  c->close();
}

}  // namespace crateward::http
