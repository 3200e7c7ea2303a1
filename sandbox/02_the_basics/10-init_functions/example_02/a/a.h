#pragma once

namespace a {

// Runs the package's initialisers, once per program, the first time a translation unit that
// includes this header is initialised. Including the header is all an importer has to do.
struct Initialiser {
    Initialiser();
};

// One per including translation unit. Within a unit, dynamic initialisation follows definition
// order, so everything defined after the #include starts after a's initialisers have returned.
// It also references a.cpp, which keeps that object in the link when it comes from an archive.
static const Initialiser initialiser;

}  // namespace a
