#include "transmitter/editor/base_tr_components.h"

// Every control is built by its member initialiser; the look comes from extra_components_t.
base_tr_components_t::base_tr_components_t() = default;

base_tr_components_t::~base_tr_components_t() = default;
