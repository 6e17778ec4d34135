// Column-wise first estimate of a voxel displacement map from an AP/PA pair.
// Every y-column (fixed x and z) is fitted on its own with a scale a about
// the column centre and a shift b, so that the AP profile sampled at a*c + b
// (times a) matches the PA profile sampled at c/a - b (times 1/a). The fitted
// parameters of neighbouring columns are smoothed against each other between
// passes. The resulting map moves both images half way towards each other.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "estimatefigures.h"
#include "matrix.h"
#include "vector.h"
#include "volume.h"

// The column-wise map of the pair (AP corrected forwards, PA in reverse);
// sigma is the Gaussian prefilter width in voxels. Writes the SSD of the
// pair before and after the correction to the log, one message each, and to
// figures when given.
Volume<float> simpleVDMestimate(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                                const glm::dvec3& sigma, TNKTLog& log,
                                EstimateFigures* figures = nullptr);

// The Jacobian of one column's residual r_i = a*AP(a*c_i + b) - PA(c_i/a - b)/a
// in the scale a and the shift b, taken through the sampling positions only
// (the intensity factors a and 1/a held fixed), as the Gauss-Newton fit uses
// it. c_i are the coordinates; apGradient and paGradient hold the
// y-derivatives of the AP and PA profiles at the positions a*c_i + b and
// c_i/a - b. Both outputs are resized to the column length.
void columnResidualJacobian(const Vector<float>& coordinates, const Vector<float>& apGradient,
                            const Vector<float>& paGradient, float a,
                            std::vector<float>& scaleDerivative,
                            std::vector<float>& shiftDerivative);

// The y-column of vol at x = row, z = slice, y ascending.
template <typename T>
Vector<T> getColumnFromVolume(const Volume<T>& vol, int row, int slice);

// Writes vec into the y-column of vol at x = row, z = slice; vec holds ny values.
template <typename T>
void putColumnInVolume(const Vector<T>& vec, Volume<T>& vol, int row, int slice);

// Inverse of a 2 x 2 matrix by its determinant; a singular matrix gives
// non-finite entries.
template <typename T>
Matrix<T> invert2x2Matrix(const Matrix<T>& mat);

extern template Vector<float> getColumnFromVolume<float>(const Volume<float>&, int, int);
extern template void putColumnInVolume<float>(const Vector<float>&, Volume<float>&, int, int);
extern template Matrix<float> invert2x2Matrix<float>(const Matrix<float>&);
