# The four adapter editions; each is one deliverable built from the common adapter code and its
# edition's engine hook.
kva_adapter_deliverable(TarnwickMocAdapter SOURCES Tarnwick/EditionAdapter.cpp)
kva_adapter_deliverable(CorvantaMocAdapter SOURCES Corvanta/EditionAdapter.cpp)
kva_adapter_deliverable(OskoryMocAdapter SOURCES Oskory/EditionAdapter.cpp)
kva_adapter_deliverable(MorvistaneMocAdapter SOURCES Morvistane/EditionAdapter.cpp)
