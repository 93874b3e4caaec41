#pragma once
// A small seeded random source (SplitMix64). The simulator's tracks and noise come only from it,
// so a given seed gives the same traffic with every compiler and standard library.

#include <QtGlobal>

namespace sim {

class Rng
{
public:
    explicit Rng(quint64 seed) : m_state(seed) {}

    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // In [0, n); n > 0.
    int below(int n) { return int(next() % quint64(n)); }
    bool chance(double p) { return uniform() < p; }

private:
    quint64 m_state;
};

// A seed for one stream (a vehicle, the noise) derived from the run's seed.
inline quint64 streamSeed(quint64 seed, quint64 stream)
{
    Rng mix(seed ^ (stream * 0xD1B54A32D192ED03ULL));
    return mix.next();
}

} // namespace sim
