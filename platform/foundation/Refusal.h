#pragma once
// What a user is refused, as a sheet of the window shows it and the command line
// prints it before it exits with status 2: what class of problem it is, a title
// and its message, verbatim.
#include <QString>
#include <variant>

struct Refusal {
    enum class Kind {
        Folder,      // the Kestrova Folder cannot take the work: missing, not writable, shared, a name taken
        Space,       // too little free space where the work would be written
        Input,       // what was chosen is nothing this can work on: not a disk, a hints file, mixed media
        Unreadable,  // a disk, or what a scan of it left, that cannot be read
        Exposure,    // the work would be written onto the disk being rescued, or into a system folder
        Busy,        // what the work needs is held: another scan session, a disk scanned before
        Peer,        // the repair service or a repair kit cannot be reached, or refused what was sent
    };
    Kind kind = Kind::Input;  // a refusal made empty is filled in whole by the one who refuses
    QString title;
    QString message;
};

// A value, or why there is none.
template <class T>
using OrRefusal = std::variant<T, Refusal>;
