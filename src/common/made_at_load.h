// Process-wide objects made while the library loads.
//
// A function-local static is made on its first use, under a guard that other
// threads wait on meanwhile. A child forked while another thread of its parent
// is inside that first construction inherits the guard "in progress", with
// nobody left to finish it: the child's own first use then waits for ever.
// So each of the engine's process-wide objects is made eagerly, while the
// library loads: before any thread of the engine exists and before any of its
// calls can be under way in another thread at a fork.
//
//   TAMSOR_MADE_AT_LOAD(expr);   at namespace scope: evaluates expr at load
#pragma once

#define TAMSOR_MADE_AT_LOAD(expr) \
  TAMSOR_MADE_AT_LOAD_NAMED(TAMSOR_MADE_AT_LOAD_CONCAT(made_at_load_, __COUNTER__), expr)
#define TAMSOR_MADE_AT_LOAD_NAMED(name, expr) [[maybe_unused]] const bool name = ((void)(expr), true)
#define TAMSOR_MADE_AT_LOAD_CONCAT_INNER(a, b) a##b
#define TAMSOR_MADE_AT_LOAD_CONCAT(a, b) TAMSOR_MADE_AT_LOAD_CONCAT_INNER(a, b)
