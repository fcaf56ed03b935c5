#pragma once

#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/result.hpp"

namespace qm::relay {

namespace asio = boost::asio;

// Awaits an operation and gives its error code beside the result instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The process's one network runtime: one io_context on two worker threads, built on first
// use and ended with the process. Each task runs on a strand of its own, so a task's
// sockets are only ever touched by one thread at a time.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  // A new strand for one task and everything it owns.
  asio::any_io_executor strand() { return asio::make_strand(context_); }
  // Whether the calling thread is one of the two workers.
  bool on_worker() const;

  // Starts `task` on a strand of its own and lets it run by itself.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on the runtime and blocks the calling thread, which must not be a worker,
  // until it gives its result.
  template <class T>
  Result<T> block_on(asio::awaitable<Result<T>> task) {
    return block_on(strand(), std::move(task));
  }

  // The same on a strand the caller already holds, for tasks that share it with others.
  template <class T>
  Result<T> block_on(const asio::any_io_executor& on, asio::awaitable<Result<T>> task) {
    QM_ASSERT(!on_worker());
    std::promise<Result<T>> promise;
    std::future<Result<T>> future = promise.get_future();
    asio::co_spawn(
        on,
        [task = std::move(task), promise = std::move(promise)]() mutable -> asio::awaitable<void> {
          try {
            promise.set_value(co_await std::move(task));
          } catch (const std::exception& error) {
            promise.set_value(fail(std::string("network task failed: ") + error.what()));
          }
        },
        asio::detached);
    return future.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// The shared runtime; its first call builds it.
Runtime& runtime();

}  // namespace qm::relay

// QM_TRY_ASSIGN for coroutines: co_return the error.
#define QM_CO_TRY_ASSIGN(lhs, expr) \
  QM_CO_TRY_ASSIGN_IMPL(QM_CONCAT(qm_co_try_, __LINE__), lhs, expr)
#define QM_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                      \
  if (!tmp.has_value()) co_return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
