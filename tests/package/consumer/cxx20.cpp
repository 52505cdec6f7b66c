// A user's program in C++20, built by the install check with the README's
// pkg-config line and -std=c++20: the flags pkg-config gives leave the
// language as the user chose it.
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <iostream>
#include <span>

static_assert(__cplusplus >= 202002L, "built as C++20");

int main() {
    vrel::iface::pelto::Coordinates window;
    window.setLeft(10);
    window.setRight(300);
    const int edges[] = {window.getLeft(), window.getRight()};
    const std::span<const int> both(edges);
    std::cout << vrel::iface::pelto::ToString(window) << "; built as C++20\n";
    return both.back() == 300 ? 0 : 1;
}
