#pragma once
// A repaired movie judged by FFmpeg's own demuxer and decoders: it is consistent when
// every packet of its tracks decodes without an error. One picture of it, from its
// middle, can be kept as a PNG still.
#include <functional>
#include <string>

namespace repair {

struct MovieCheck {
    bool opened = false;
    double seconds = 0;      // the movie's duration; 0 when it does not open
    long long packets = 0;   // packets of the decoded tracks
    long long errors = 0;    // of them, those a decoder refused or marked corrupt
    bool stillWritten = false;
    std::string why;         // why it did not open, or the first decoding error
    bool consistent() const { return opened && packets > 0 && errors == 0; }
};

// Decodes all of `movie`; when `still` is not empty, writes the picture nearest its
// middle there as a PNG. `progress` is called with the fraction read now and then.
MovieCheck checkMovie(const std::string& movie, const std::string& still,
                      const std::function<void(double)>& progress = {});

}  // namespace repair
