// Centred coordinate vectors and one-dimensional resampling.
#include "vectortransform.h"

// For n = 4 the elements are -2, -1, 0, 1; for n = 5 they run from -2.5 to 1.5, so an odd length
// has no element at exactly zero.
template <typename T>
Vector<T> getCoordinateVector(int n) {
    Vector<T> coordinates(n);
    const T centre = static_cast<T>(n) * static_cast<T>(0.5);
    for (int i = 0; i < n; ++i) {
        coordinates[i] = static_cast<T>(i) - centre;
    }
    return coordinates;
}

template <typename T>
Vector<T> transformCoordinateVector(const Vector<T>& v, T scale, T offset) {
    return (v * scale) + offset;
}

template <typename T>
Vector<T> linear(const Vector<T>& values, const Vector<T>& positions) {
    const int n = positions.size();
    Vector<T> samples(n);
    for (int i = 0; i < n; ++i) {
        samples[i] = values.linear(positions[i]);
    }
    return samples;
}

// When values and positions have the same length, the shift turns the output of
// getCoordinateVector back into plain indices: with n = 4, position -2 samples at 0.
template <typename T>
Vector<T> linearCenter(const Vector<T>& values, const Vector<T>& positions) {
    const int n = positions.size();
    const float shift = static_cast<float>(n) * 0.5f;
    Vector<T> samples(n);
    for (int i = 0; i < n; ++i) {
        samples[i] = values.linear(positions[i] + shift);
    }
    return samples;
}

// The template bodies live in this source, so an element type has to be listed here to link. The
// two sampling functions exist for float alone.
template Vector<float> getCoordinateVector<float>(int);
template Vector<double> getCoordinateVector<double>(int);
template Vector<float> transformCoordinateVector<float>(const Vector<float>&, float, float);
template Vector<double> transformCoordinateVector<double>(const Vector<double>&, double, double);
template Vector<float> linear<float>(const Vector<float>&, const Vector<float>&);
template Vector<float> linearCenter<float>(const Vector<float>&, const Vector<float>&);
