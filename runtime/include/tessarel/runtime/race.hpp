#pragma once
// Races of two waits. The first to finish wins; the loser is cancelled and
// has finished (its partial work discarded) before the race returns.
//
//   race(a, b)          fair: when both are ready at once, each wins half the time
//   with_timeout(op, d) op against a timer; op wins a tie
//
// Both sides must honour asio cancellation, or the race waits for the loser.
// Both run on a strand of their own; an operation of another executor may see
// its cancellation requested from that strand's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessarel/runtime/random.hpp"

namespace tessarel::runtime {

namespace detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Default-constructible holder of one side's result, as parallel_group needs.
template <class T>
boost::asio::awaitable<std::optional<Value<T>>> hold(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

// Launches `first` before `second`: when both can finish at once, `first` wins.
// Runs on the strand it is spawned on: asio's parallel_group emits
// cancellation from whichever thread completes first, so both sides and the
// group must be serialised.
template <class A, class B>
boost::asio::awaitable<std::variant<Value<A>, Value<B>>> first_of_on_strand(boost::asio::awaitable<A> first,
                                                                            boost::asio::awaitable<B> second) {
  auto strand = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(strand, hold(std::move(first)), boost::asio::deferred),
      boost::asio::co_spawn(strand, hold(std::move(second)), boost::asio::deferred));
  auto [order, ea, ra, eb, rb] =
      co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return std::variant<Value<A>, Value<B>>(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return std::variant<Value<A>, Value<B>>(std::in_place_index<1>, std::move(*rb));
}

template <class A, class B>
boost::asio::awaitable<std::variant<Value<A>, Value<B>>> first_of(boost::asio::awaitable<A> first,
                                                                  boost::asio::awaitable<B> second) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto task = first_of_on_strand(std::move(first), std::move(second));
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace detail

// Index 0: `a` won; index 1: `b` won. A void side yields std::monostate.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::Value<A>, detail::Value<B>>> race(boost::asio::awaitable<A> a,
                                                                              boost::asio::awaitable<B> b) {
  using Out = std::variant<detail::Value<A>, detail::Value<B>>;
  if (random_bit()) {
    co_return co_await detail::first_of(std::move(a), std::move(b));
  }
  auto swapped = co_await detail::first_of(std::move(b), std::move(a));
  if (swapped.index() == 0) co_return Out(std::in_place_index<1>, std::move(std::get<0>(swapped)));
  co_return Out(std::in_place_index<0>, std::move(std::get<1>(swapped)));
}

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

// The op's result, or nothing when the deadline passed first (op cancelled).
template <class T>
boost::asio::awaitable<std::optional<detail::Value<T>>> with_deadline(boost::asio::awaitable<T> op,
                                                                      std::chrono::steady_clock::time_point deadline) {
  auto r = co_await detail::first_of(std::move(op), sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::optional<detail::Value<T>>> with_timeout(boost::asio::awaitable<T> op,
                                                                     std::chrono::steady_clock::duration limit) {
  co_return co_await with_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
}

}  // namespace tessarel::runtime
