// Centred coordinate vectors and one-dimensional resampling: the sampling
// tools of the column-wise estimate. Coordinates are centred so that zero sits
// at index n/2; linearCenter undoes that centring before sampling.
#pragma once

#include "vector.h"

// Element i is i - n*0.5, both terms in T.
template <typename T>
Vector<T> getCoordinateVector(int n);

// Element i is (v[i]*scale) + offset: the scaled vector first, then the shift.
template <typename T>
Vector<T> transformCoordinateVector(const Vector<T>& v, T scale, T offset);

// Element i is values.linear(positions[i]); the result has positions' size.
template <typename T>
Vector<T> linear(const Vector<T>& values, const Vector<T>& positions);

// As linear, at positions[i] + positions.size()*0.5: the shift uses the
// length of the positions, not of the values.
template <typename T>
Vector<T> linearCenter(const Vector<T>& values, const Vector<T>& positions);

extern template Vector<float> getCoordinateVector<float>(int);
extern template Vector<double> getCoordinateVector<double>(int);
extern template Vector<float> transformCoordinateVector<float>(const Vector<float>&, float, float);
extern template Vector<double> transformCoordinateVector<double>(const Vector<double>&, double,
                                                                 double);
extern template Vector<float> linear<float>(const Vector<float>&, const Vector<float>&);
extern template Vector<float> linearCenter<float>(const Vector<float>&, const Vector<float>&);
