/*
 * Gives rebuild and remux their shared ending: a finished temporary movie is renamed to its
 * output, or a refusal becomes an outcome whose JSON texts are escaped here.
 */
#include "repair/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace repair {

std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not pass for control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a.mov" gives "/", not an empty folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string putInPlace(const std::string& temporary, const std::string& output)
{
    // umask can be read only by setting it, so it is put back at once; 022 gives mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temporary.c_str(), 0666 & ~mask);
    if (::rename(temporary.c_str(), output.c_str()) == 0)
        return {};
    // Kept before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return why;
}

RebuildOutcome refusal(const RebuildRequest& r, RebuildStatus status, const std::string& message)
{
    RebuildOutcome o;
    o.status = status;
    o.message = message;
    o.json = "{\"damaged\": " + jsonText(r.damaged) + ", \"status\": "
        + jsonText(status == Refused ? "refused" : "failed") + ", \"message\": " + jsonText(message) + "}";
    return o;
}

}  // namespace repair
