// The engine's record views under the extension's names. The views, their decoders and their
// schemas are plain engine code (corvelin/storage/record_view.hpp); the extension only turns
// their values into Python objects and their errors into exceptions.
#pragma once

#include "corvelin/storage/record_view.hpp"

namespace corvelin::py {

using storage::Builtin;
using storage::LazySection;
using storage::SectionSpan;
using storage::SoaBytes;
using storage::SoaContext;
using storage::SoaMoleculeView;

}  // namespace corvelin::py
