// The device list: std::vector<TavikDeviceInformation> as a mutable Python sequence, with the vector's own
// operations and its position class. Indexing, front() and back() give views that keep the list alive;
// slicing, iteration and pop() give copies.
%include <std_vector.i>


%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &__getitem__)
%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &front)
%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &back)

%template(TavikDeviceInformationVector) std::vector<kel::api::TavikDeviceInformation>;

// SWIG's slice helpers take a start at or past the end for 0 and read a reversed two-index range as the
// whole list, and a slice assigned from the list itself reads elements it is overwriting. Slices are
// normalised here as Python lists normalise them, and a list assigned to a slice of itself is copied first.
%pythoncode %{
def _kel_slice_methods(cls):
    get_item, set_item, del_item = cls.__getitem__, cls.__setitem__, cls.__delitem__

    def __getitem__(self, key):
        if isinstance(key, slice):
            return cls([self[i] for i in range(*key.indices(len(self)))])
        return get_item(self, key)

    def __delitem__(self, key):
        if isinstance(key, slice):
            for i in sorted(range(*key.indices(len(self))), reverse=True):
                del_item(self, i)
            return None
        return del_item(self, key)

    def __setitem__(self, key, *value):
        if value and value[0] is self:
            value = (cls(self),)
        return set_item(self, key, *value)

    def __getslice__(self, i, j):
        n = len(self)
        i, j = min(max(i, 0), n), min(max(j, 0), n)
        return self[i:max(i, j)]

    def __delslice__(self, i, j):
        n = len(self)
        i, j = min(max(i, 0), n), min(max(j, 0), n)
        del self[i:max(i, j)]

    for method in (__getitem__, __delitem__, __setitem__, __getslice__, __delslice__):
        setattr(cls, method.__name__, method)

_kel_slice_methods(TavikDeviceInformationVector)
del _kel_slice_methods
%}
