// The seeded mutator and the run loop of the fuzz programs here.  Each
// program keeps seed inputs and an alphabet of characters that matter to
// its parser; a round picks a seed, mutates it and checks what the parser
// made of it.  The random generator is seeded from the command line, so a
// run is repeated exactly by giving the same seed again.
//
//   <program> [rounds [random-seed]] [--seconds N]
//
// With --seconds the run stops after N seconds or the rounds, whichever
// comes first (0 rounds, the default then, is no limit).  At the end one line of
// figures: rounds, seconds, rounds per second and the seed.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct Limits {
    int maxEdits = 4;        // edits per mutation: 1 to maxEdits
    size_t maxSize = 4000;   // the text is cut to this length after each edit
    const char* joiner = ""; // put before a seed appended at the end
    size_t longRun = 0;      // >0: also inserts random bytes, runs of up to this length and
                             // whole seeds anywhere, removes runs and cuts the text short
};

// A mutation of text: characters of the alphabet inserted, overwritten or
// removed, a prefix repeated, a seed appended; with long runs allowed also
// random bytes, runs of one character, a seed inserted anywhere, a run of
// up to 16 characters removed, and the text cut short.  The seeds serve as
// the pieces inserted (tokens, fields, whole inputs).
inline std::string mutate(std::string s, std::mt19937& rng, std::string_view alphabet,
                          const std::vector<std::string>& seeds, const Limits& limits = {})
{
    std::uniform_int_distribution<int> op(0, limits.longRun > 0 ? 9 : 4), count(1, limits.maxEdits);
    for (int n = count(rng); n > 0; n--) {
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        char c = alphabet[rng() % alphabet.size()];
        switch (op(rng)) {
        case 0:
            s.insert(at, 1, c);
            break;
        case 1:
            if (!s.empty())
                s.erase(at % s.size(), 1);
            break;
        case 2:
            if (!s.empty())
                s[at % s.size()] = c;
            break;
        case 3:
            s.insert(at, s.substr(0, rng() % (s.size() + 1)));
            break;
        case 4:
            s += limits.joiner + seeds[rng() % seeds.size()];
            break;
        case 5:
            s.insert(at, 1, static_cast<char>(rng()));
            break;
        case 6:
            s.insert(at, 1 + rng() % limits.longRun, c);
            break;
        case 7:
            s.insert(at, seeds[rng() % seeds.size()]);
            break;
        case 8:
            s.erase(at, rng() % 17);
            break;
        default:
            s.resize(at);
            break;
        }
        if (s.size() > limits.maxSize)
            s.resize(limits.maxSize);
    }
    return s;
}

// A fault: the property that failed, and the input (written to
// "fuzz-failure.bin" in the current directory, to be fed again).
[[noreturn]] inline void fail(const char* what, const std::string& input)
{
    std::fprintf(stderr, "property failed: %s on input of %zu bytes (fuzz-failure.bin)\n", what, input.size());
    if (FILE* f = std::fopen("fuzz-failure.bin", "wb")) {
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    std::abort();
}

// The run of one program: how many rounds, for how long, with which seed.
class Run {
public:
    Run(int argc, char** argv, long defaultRounds)
    {
        std::vector<const char*> positional;
        for (int i = 1; i < argc; i++) {
            if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
                seconds_ = std::atof(argv[++i]);
            else
                positional.push_back(argv[i]);
        }
        rounds_ = !positional.empty() ? std::atol(positional[0]) : seconds_ > 0 ? 0 : defaultRounds;
        if (rounds_ <= 0 && seconds_ > 0)
            rounds_ = -1; // the time alone ends the run
        seed_ = positional.size() > 1 ? static_cast<unsigned>(std::atol(positional[1])) : 1u;
        rng.seed(seed_);
        start_ = std::chrono::steady_clock::now();
    }

    // Whether another round is due; counts it.
    bool next()
    {
        if (rounds_ >= 0 && done_ >= rounds_)
            return false;
        if (seconds_ > 0 && done_ % 64 == 0 && elapsed() >= seconds_)
            return false;
        done_++;
        return true;
    }

    long done() const { return done_; }

    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    // The line of figures; returns the program's exit status (0).
    int report(const char* name) const
    {
        double s = elapsed();
        std::printf("%s: %ld rounds in %.1f s (%.0f rounds/s), seed %u, no fault\n", name, done_, s,
                    s > 0 ? static_cast<double>(done_) / s : 0.0, seed_);
        return 0;
    }

    std::mt19937 rng;

private:
    long rounds_ = 0;
    unsigned seed_ = 1;
    double seconds_ = 0;
    long done_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// One of the seeds, mutated.
inline std::string mutateSeed(Run& run, std::string_view alphabet, const std::vector<std::string>& seeds,
                              const Limits& limits = {})
{
    return mutate(seeds[run.rng() % seeds.size()], run.rng, alphabet, seeds, limits);
}

// The text with each zero byte made 0x01: for readers whose pieces are C
// strings.
inline std::string withoutZeros(std::string s)
{
    for (char& c : s)
        if (c == '\0')
            c = '\x01';
    return s;
}

// How many bytes one read of an in-memory channel gives: all that is
// asked, a few, or about a line or a buffer.
inline int readChunk(Run& run)
{
    static const int chunks[] = {0, 1, 2, 3, 5, 1023, 1024, 16385};
    return chunks[run.rng() % (sizeof chunks / sizeof *chunks)];
}

// A new directory under $TMPDIR (default /tmp) named after stem, removed
// with everything in it when the object goes; path() ends with "/".  A
// directory that cannot be made ends the program (exit code 2).
class TempDirectory {
public:
    explicit TempDirectory(const char* stem)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
        std::vector<char> buffer(base.begin(), base.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        made = buffer.data();
    }
    ~TempDirectory()
    {
        std::string command = "rm -rf '" + made + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", made.c_str());
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    std::string path() const { return made + "/"; }

private:
    std::string made;
};

} // namespace fuzz
