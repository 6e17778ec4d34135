// Cubic B-spline interpolation of sampled grids in one, two and three
// dimensions. Coefficients are the exact solution of the interpolation
// condition with the coefficients outside the grid taken as zero (no mirror
// extension, no recursive prefilter), solved line by line with the Thomas
// algorithm. Grids are plain double arrays with x fastest, the layout of
// Volume<double>; positions are in grid units (sample k at coordinate k).
#pragma once

#include "filterinstructions.h"

// Coefficients may be written over the samples (same array): every pass reads
// a sample before it writes the coefficient at the same index.
void computeBSplineCoeff1D(const double* samples, int n, double* coefficients);
void computeBSplineCoeff2D(const double* samples, int nx, int ny, double* coefficients);
void computeBSplineCoeff3D(const double* samples, int nx, int ny, int nz, double* coefficients);

void convertToBSplineCoeff2D(double* data, int nx, int ny);
void convertToBSplineCoeff3D(double* data, int nx, int ny, int nz);

// One value per position; positions far outside the grid evaluate to 0.
void evalBSpline1D(const double* coefficients, int n, const double* xs, int count, double* values);
void evalBSpline2D(const double* coefficients, int nx, int ny, const double* xs, const double* ys,
                   int count, double* values);
// In 3D the sums take AVX2 where the processor has it, with the same bytes.
void evalBSpline3D(const double* coefficients, int nx, int ny, int nz, const double* xs,
                   const double* ys, const double* zs, int count, double* values,
                   FilterInstructions instructions = FilterInstructions::Fastest);

// evalBSpline3D at the points (x, rows[y * nx + x], z) of every x and y of
// slice z, the same values, with much less work per point.
void evalBSpline3DSliceAlongY(const double* coefficients, int nx, int ny, int nz, int z,
                              const double* rows, double* values);

// As above, plus the partial derivatives per grid unit.
void evalBSplineAndGrad1D(const double* coefficients, int n, const double* xs, int count,
                          double* values, double* derivatives);
void evalBSplineAndGrad2D(const double* coefficients, int nx, int ny, const double* xs,
                          const double* ys, int count, double* values, double* xDerivatives,
                          double* yDerivatives);
// In 3D the sums take AVX2 where the processor has it, with the same bytes.
void evalBSplineAndGrad3D(const double* coefficients, int nx, int ny, int nz, const double* xs,
                          const double* ys, const double* zs, int count, double* values,
                          double* xDerivatives, double* yDerivatives, double* zDerivatives,
                          FilterInstructions instructions = FilterInstructions::Fastest);
