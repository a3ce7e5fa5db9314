// Small macros of the platform's base library that generated binder code and platform-style
// sources use: branch hints and the deleted copy operations of a class.
#pragma once

// Hints for the compiler's branch layout; the value of the expression is unchanged as a truth value.
#define LIKELY(exp) (__builtin_expect((exp) != 0, true))
#define UNLIKELY(exp) (__builtin_expect((exp) != 0, false))

// Inside a class body: the class can be neither copied nor assigned.
#define DISALLOW_COPY_AND_ASSIGN(TypeName) \
    TypeName(const TypeName&) = delete;    \
    void operator=(const TypeName&) = delete

// Inside a class body: no default constructor, and neither copy nor assignment.
#define DISALLOW_IMPLICIT_CONSTRUCTORS(TypeName) \
    TypeName() = delete;                         \
    DISALLOW_COPY_AND_ASSIGN(TypeName)
