// Volume<T>: the dense three-dimensional grid that all image work runs on.
// Voxel (x, y, z) lives at (z*ny + y)*nx + x, x fastest. The volume owns its
// buffer with value semantics; a move leaves the source empty. Direct access
// is unchecked; get, mirror and linear define what lies outside the grid.
#pragma once

#include <iosfwd>

#include <glm/glm.hpp>

#include "storage.h"

template <typename T>
class Volume {
  public:
    Volume() = default;
    explicit Volume(glm::ivec3 dims) : dims_(dims), data_(allocate(dims)) {}
    Volume(int nx, int ny, int nz) : Volume(glm::ivec3(nx, ny, nz)) {}
    Volume(glm::ivec3 dims, T value) : Volume(dims) { setAll(value); }
    Volume(int nx, int ny, int nz, T value) : Volume(glm::ivec3(nx, ny, nz), value) {}

    Volume(const Volume& other);
    Volume(Volume&& other) noexcept : dims_(other.dims_), data_(std::move(other.data_)) {
        other.dims_ = glm::ivec3(0);
    }
    Volume& operator=(const Volume& other);
    Volume& operator=(Volume&& other) noexcept {
        data_ = std::move(other.data_);
        dims_ = other.dims_;
        other.dims_ = glm::ivec3(0);
        return *this;
    }
    ~Volume() = default;

    glm::ivec3 dimensions() const { return dims_; }
    int nx() const { return dims_.x; }
    int ny() const { return dims_.y; }
    int nz() const { return dims_.z; }
    int size() const { return dims_.x * dims_.y * dims_.z; }
    int sizeInBytes() const { return size() * static_cast<int>(sizeof(T)); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

    void setAll(T value);
    void copyData(const T* source);
    // Keeps the content centred (zero padding, cropping); a resize to the same
    // element count only reinterprets the buffer. On failure nothing changes.
    void resize(glm::ivec3 dims);
    void resize(int nx, int ny, int nz) { resize(glm::ivec3(nx, ny, nz)); }

    int index(int x, int y, int z) const { return (z * dims_.y + y) * dims_.x + x; }
    int index(glm::ivec3 p) const { return index(p.x, p.y, p.z); }
    T& operator[](glm::ivec3 p) { return data_[index(p)]; }
    const T& operator[](glm::ivec3 p) const { return data_[index(p)]; }
    T& at(int x, int y, int z) { return data_[index(x, y, z)]; }
    const T& at(int x, int y, int z) const { return data_[index(x, y, z)]; }

    T get(int x, int y, int z) const {
        if (x < 0 || x >= dims_.x || y < 0 || y >= dims_.y || z < 0 || z >= dims_.z) {
            return T(0);
        }
        return data_[index(x, y, z)];
    }
    T get(glm::ivec3 p) const { return get(p.x, p.y, p.z); }

    // Whole-sample symmetric reflection without repeating the edge (period 2n - 2).
    static int mirrorIndex(int i, int n) { return storage::mirrorIndex(i, n); }
    T mirror(int x, int y, int z) const {
        return data_[index(mirrorIndex(x, dims_.x), mirrorIndex(y, dims_.y),
                           mirrorIndex(z, dims_.z))];
    }
    T mirror(glm::ivec3 p) const { return mirror(p.x, p.y, p.z); }

    // Trilinear sample; neighbours outside the grid count as zero.
    T linear(float x, float y, float z) const {
        const int ix = storage::linearBase(x);
        const int iy = storage::linearBase(y);
        const int iz = storage::linearBase(z);
        // Fractions are single precision; weights and sum are in T (for the
        // unsigned instances this makes every fraction 0: a floor lookup).
        const T fx = static_cast<T>(x - static_cast<float>(ix));
        const T fy = static_cast<T>(y - static_cast<float>(iy));
        const T fz = static_cast<T>(z - static_cast<float>(iz));
        const T gx = static_cast<T>(T(1) - fx);
        const T gy = static_cast<T>(T(1) - fy);
        const T gz = static_cast<T>(T(1) - fz);
        const T w00 = static_cast<T>(gx * gy);
        const T w01 = static_cast<T>(gx * fy);
        const T w10 = static_cast<T>(fx * gy);
        const T w11 = static_cast<T>(fx * fy);
        T sum = static_cast<T>(static_cast<T>(w00 * gz) * get(ix, iy, iz));
        sum = static_cast<T>(sum + static_cast<T>(w00 * fz) * get(ix, iy, iz + 1));
        sum = static_cast<T>(sum + static_cast<T>(w01 * gz) * get(ix, iy + 1, iz));
        sum = static_cast<T>(sum + static_cast<T>(w01 * fz) * get(ix, iy + 1, iz + 1));
        sum = static_cast<T>(sum + static_cast<T>(w10 * gz) * get(ix + 1, iy, iz));
        sum = static_cast<T>(sum + static_cast<T>(w10 * fz) * get(ix + 1, iy, iz + 1));
        sum = static_cast<T>(sum + static_cast<T>(w11 * gz) * get(ix + 1, iy + 1, iz));
        sum = static_cast<T>(sum + static_cast<T>(w11 * fz) * get(ix + 1, iy + 1, iz + 1));
        return sum;
    }
    T linear(glm::vec3 p) const { return linear(p.x, p.y, p.z); }

    T min() const;
    T max() const;
    T mean() const;

    bool operator==(const Volume& other) const;
    bool operator!=(const Volume& other) const { return !(*this == other); }

    Volume operator+() const { return *this; }
    Volume operator-() const;

    Volume operator+(T scalar) const;
    Volume operator-(T scalar) const;
    Volume operator*(T scalar) const;
    Volume operator/(T scalar) const;
    Volume& operator+=(T scalar);
    Volume& operator-=(T scalar);
    Volume& operator*=(T scalar);
    Volume& operator/=(T scalar);

    Volume operator+(const Volume& other) const;
    Volume operator-(const Volume& other) const;
    Volume operator*(const Volume& other) const;
    Volume operator/(const Volume& other) const;
    Volume& operator+=(const Volume& other);
    Volume& operator-=(const Volume& other);
    Volume& operator*=(const Volume& other);
    Volume& operator/=(const Volume& other);

    // New volume of dimensions (ny, nx, nz) whose voxel (y, x, z) is voxel (x, y, z) here.
    Volume transposeXY() const;

  private:
    using Buffer = storage::Buffer<T>;

    static Buffer allocate(glm::ivec3 dims) {
        return storage::allocate<T>({dims.x, dims.y, dims.z});
    }

    glm::ivec3 dims_{0, 0, 0};
    Buffer data_;
};

template <typename T>
std::ostream& operator<<(std::ostream& os, const Volume<T>& volume);

extern template class Volume<float>;
extern template class Volume<double>;
extern template class Volume<unsigned char>;
extern template class Volume<unsigned short>;
extern template std::ostream& operator<<(std::ostream&, const Volume<float>&);
extern template std::ostream& operator<<(std::ostream&, const Volume<double>&);
extern template std::ostream& operator<<(std::ostream&, const Volume<unsigned char>&);
extern template std::ostream& operator<<(std::ostream&, const Volume<unsigned short>&);
