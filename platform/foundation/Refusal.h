#pragma once
// What a user is refused, as a sheet of the window shows it and the command line
// prints it before it exits with status 2: a title and its message, verbatim.
#include <QString>
#include <variant>

struct Refusal {
    QString title;
    QString message;
};

// A value, or why there is none.
template <class T>
using OrRefusal = std::variant<T, Refusal>;
