// The device list: std::vector<TavikDeviceInformation> as a mutable Python sequence, with the vector's own
// operations and its position class. Indexing, front() and back() give views that keep the list alive;
// slicing, iteration and pop() give copies. (std_vector.i, with the position class, is included first of all.)


// Positions over a device list. A position remembers its list object and, before every read or step, finds its
// place in the list's current storage: a position whose list moved its elements or was destroyed is refused
// (IndexError), and reading or stepping outside the list raises StopIteration, as the iteration object does at
// its ends. Positions given to insert and erase must lie in that very list (ValueError otherwise); erase refuses
// the past-the-end position (IndexError).
%fragment("KelListPosition", "header", fragment="SwigPyIterator_T", fragment="SwigPySequence_Cont") {
namespace swig {
using KelList = std::vector<kel::api::TavikDeviceInformation>;

// The place of an address in the list: 0 .. size, or false when it does not lie in the list's storage.
inline bool KelListOffset(const KelList& list, const kel::api::TavikDeviceInformation* address, std::ptrdiff_t& offset)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto first = reinterpret_cast<std::uintptr_t>(list.data());
    if (at < first || (at - first) % sizeof(kel::api::TavikDeviceInformation) != 0) return at == first;
    offset = static_cast<std::ptrdiff_t>((at - first) / sizeof(kel::api::TavikDeviceInformation));
    return offset <= static_cast<std::ptrdiff_t>(list.size());
}
inline const kel::api::TavikDeviceInformation* KelListAddress(const KelList::iterator& position) { return position.base(); }
inline const kel::api::TavikDeviceInformation* KelListAddress(const KelList::reverse_iterator& position)
{
    return position.base().base();
}

// The native pointer object of the list a position is made over (the list may be chained behind another object).
inline PyObject* KelListNode(PyObject* list)
{
    SwigPyObject* node = KelConvertedNode(KelNativeOf(list), swig::type_info<KelList>());
    return node ? reinterpret_cast<PyObject*>(node) : list;
}

template <typename Iterator>
class KelListPosition : public SwigPyIterator_T<Iterator> {
    using Base = SwigPyIterator_T<Iterator>;
    static constexpr bool reverse = std::is_same<Iterator, KelList::reverse_iterator>::value;

public:
    // closedEnd >= 0: the iteration object of iterator(), limited to the elements present when it was made.
    KelListPosition(Iterator current, PyObject* list, std::ptrdiff_t closedEnd = -1)
        : Base(current, KelListNode(list)), listObject(KelListNode(list)), closedEnd(closedEnd)
    {
        Py_XINCREF(listObject);
    }
    KelListPosition(const KelListPosition& other) : Base(other), listObject(other.listObject), closedEnd(other.closedEnd)
    {
        Py_XINCREF(listObject);
    }
    KelListPosition& operator=(const KelListPosition&) = delete;
    ~KelListPosition() override { Py_XDECREF(listObject); }

    PyObject* value() const override
    {
        const std::ptrdiff_t offset = Offset();
        if (reverse ? offset == 0 : offset >= End()) throw stop_iteration();
        return swig::from(static_cast<const kel::api::TavikDeviceInformation&>(*Base::current));
    }
    SwigPyIterator* incr(size_t n = 1) override { return Step(n, true); }
    SwigPyIterator* decr(size_t n = 1) override { return Step(n, false); }
    SwigPyIterator* copy() const override { return new KelListPosition(*this); }
    ptrdiff_t distance(const SwigPyIterator& other) const override
    {
        const auto* position = dynamic_cast<const KelListPosition*>(&other);
        if (position && &position->List() != &List())
            throw std::invalid_argument("the positions belong to different lists");
        return Base::distance(other);
    }

private:
    const KelList& List() const
    {
        SwigPyObject* native = listObject ? KelNativeOf(listObject) : nullptr;
        if (!native || !native->ptr) throw std::out_of_range("the list of this position is gone");
        return *static_cast<const KelList*>(native->ptr);
    }
    std::ptrdiff_t Size() const { return static_cast<std::ptrdiff_t>(List().size()); }
    std::ptrdiff_t End() const { return closedEnd >= 0 ? std::min(closedEnd, Size()) : Size(); }
    std::ptrdiff_t Offset() const
    {
        std::ptrdiff_t offset = 0;
        if (!KelListOffset(List(), KelListAddress(Base::current), offset))
            throw std::out_of_range("the position no longer lies in its list (the list moved its elements)");
        return offset;
    }
    // Steps one by one inside the list; a step beyond an end raises StopIteration and leaves the position there.
    SwigPyIterator* Step(size_t n, bool forward)
    {
        while (n--) {
            const std::ptrdiff_t offset = Offset();
            const bool towardsEnd = forward != reverse;
            if (towardsEnd ? offset >= End() : offset <= 0) throw stop_iteration();
            if (forward) ++Base::current; else --Base::current;
        }
        return this;
    }

    PyObject* listObject;
    std::ptrdiff_t closedEnd;
};

template <typename Iterator>
inline SwigPyIterator* KelMakeListPosition(const Iterator& current, PyObject* list)
{
    return new KelListPosition<Iterator>(current, list);
}
// The iteration object of iterator().
inline SwigPyIterator* make_output_iterator(const KelList::iterator& current, const KelList::iterator&,
                                            const KelList::iterator& end, PyObject* list)
{
    SwigPyObject* native = KelNativeOf(KelListNode(list));
    const auto& elements = *static_cast<const KelList*>(native->ptr);
    return new KelListPosition<KelList::iterator>(current, list, end - elements.begin());
}

// A position argument must lie in the list it is used on; erase needs an element there.
inline bool KelCheckListPosition(const KelList& list, const KelList::iterator& position, bool elementNeeded,
                                 std::ptrdiff_t from = 0)
{
    std::ptrdiff_t offset = 0;
    if (!KelListOffset(list, KelListAddress(position), offset) || offset < from) {
        PyErr_SetString(PyExc_ValueError, "the position does not lie in this list");
        return false;
    }
    if (elementNeeded && offset == static_cast<std::ptrdiff_t>(list.size())) {
        PyErr_SetString(PyExc_IndexError, "erase at the end of the list");
        return false;
    }
    return true;
}
}  // namespace swig
}
// Emitted here, ahead of the list's own helpers, so that iterator() makes its iteration object with it.
%fragment("KelListPosition");

// A Python sequence given as a list is copied into a new list; when one of its items is refused, the copy made so
// far is freed (SWIG's own conversion leaves it behind). Declared ahead of the list's helpers, which use it.
%fragment("KelListFromSequence", "header", fragment="StdSequenceTraits", fragment="KelListPosition") {
namespace swig {
template <typename Allocator>
struct traits_asptr_stdseq<std::vector<kel::api::TavikDeviceInformation, Allocator>, kel::api::TavikDeviceInformation> {
    using List = std::vector<kel::api::TavikDeviceInformation, Allocator>;

    static int asptr(PyObject* object, List** list)
    {
        if (object == Py_None || KelNativeOf(object)) {
            List* wrapped = nullptr;
            swig_type_info* descriptor = swig::type_info<List>();
            if (!descriptor || !SWIG_IsOK(::SWIG_ConvertPtr(object, reinterpret_cast<void**>(&wrapped), descriptor, 0)))
                return SWIG_ERROR;
            if (list) *list = wrapped;
            return SWIG_OLDOBJ;
        }
        if (!PySequence_Check(object)) return SWIG_ERROR;
        try {
            SwigPySequence_Cont<kel::api::TavikDeviceInformation> items(object);
            if (!list) return items.check() ? SWIG_OK : SWIG_ERROR;
            std::unique_ptr<List> copy(new List());
            assign(items, copy.get());
            *list = copy.release();
            return SWIG_NEWOBJ;
        } catch (const std::exception& error) {
            if (list && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, error.what());
            return SWIG_ERROR;
        }
    }
};

// The range of a two-index slice: both indices clamped to 0 .. size (negative ones are not counted from the end),
// empty when the second lies before the first.
inline std::pair<std::ptrdiff_t, std::ptrdiff_t> KelTwoIndexRange(const KelList& list, std::ptrdiff_t i, std::ptrdiff_t j)
{
    const auto size = static_cast<std::ptrdiff_t>(list.size());
    const std::ptrdiff_t first = std::clamp<std::ptrdiff_t>(i, 0, size);
    return {first, std::max(first, std::clamp<std::ptrdiff_t>(j, 0, size))};
}
}  // namespace swig
}
%fragment("KelListFromSequence");

%typemap(out, noblock=1, fragment="KelListPosition")
    std::vector< kel::api::TavikDeviceInformation >::iterator begin,
    std::vector< kel::api::TavikDeviceInformation >::iterator end,
    std::vector< kel::api::TavikDeviceInformation >::iterator insert,
    std::vector< kel::api::TavikDeviceInformation >::iterator erase,
    std::vector< kel::api::TavikDeviceInformation >::reverse_iterator rbegin,
    std::vector< kel::api::TavikDeviceInformation >::reverse_iterator rend {
  $result = SWIG_NewPointerObj(swig::KelMakeListPosition($1, swig_obj[0]), swig::SwigPyIterator::descriptor(),
                               SWIG_POINTER_OWN);
}
%typemap(check, noblock=1, fragment="KelListPosition") std::vector< kel::api::TavikDeviceInformation >::iterator pos {
  if (!swig::KelCheckListPosition(*arg1, $1, std::strstr("$symname", "_erase") != nullptr)) SWIG_fail;
}
%typemap(check, noblock=1, fragment="KelListPosition") std::vector< kel::api::TavikDeviceInformation >::iterator first {
  if (!swig::KelCheckListPosition(*arg1, $1, false)) SWIG_fail;
}
%typemap(check, noblock=1, fragment="KelListPosition") std::vector< kel::api::TavikDeviceInformation >::iterator last {
  if (!swig::KelCheckListPosition(*arg1, $1, false, arg2 - arg1->begin())) SWIG_fail;
}

// Element views, and the ends of an empty list, which have no element to show or remove.
%header %{
static bool KelListElementStillThere(PyObject* list, const void* element)
{
    SwigPyObject* native = KelNativeOf(list);
    if (!native || !native->ptr) return false;
    const auto& elements = *static_cast<const std::vector<kel::api::TavikDeviceInformation>*>(native->ptr);
    const auto at = reinterpret_cast<std::uintptr_t>(element);
    const auto first = reinterpret_cast<std::uintptr_t>(elements.data());
    return at >= first && at < first + elements.size() * sizeof(kel::api::TavikDeviceInformation);
}
%}
%kel_element_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &__getitem__,
                          KelListElementStillThere)
%kel_element_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &front,
                          KelListElementStillThere)
%kel_element_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &back,
                          KelListElementStillThere)
%define %kel_refuse_on_empty_list(METHOD)
%exception std::vector< kel::api::TavikDeviceInformation >::METHOD {
  if (arg1 && arg1->empty()) SWIG_exception_fail(SWIG_IndexError, "METHOD() of an empty list");
  $action
}
%enddef
%kel_refuse_on_empty_list(front)
%kel_refuse_on_empty_list(back)
%kel_refuse_on_empty_list(pop_back)

// The two-index slice methods, in place of SWIG's: __getslice__ and __delslice__ clamp their indices as Python
// lists do (SWIG's take a first index at or past the end for 0); __setslice__ is one method whose list defaults to
// an empty one, as the module documents it (the form with the list is tried first), in place of SWIG's two
// overloads.
%warnfilter(SWIGWARN_PARSE_REDEFINED) std::vector< kel::api::TavikDeviceInformation >::__setslice__;
%warnfilter(SWIGWARN_PARSE_REDEFINED) std::vector< kel::api::TavikDeviceInformation >::__getslice__;
%warnfilter(SWIGWARN_PARSE_REDEFINED) std::vector< kel::api::TavikDeviceInformation >::__delslice__;
%extend std::vector< kel::api::TavikDeviceInformation > {
    std::vector< kel::api::TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > >*
    __getslice__(difference_type i, difference_type j)
    {
        const auto range = swig::KelTwoIndexRange(*self, i, j);
        return new std::vector< kel::api::TavikDeviceInformation >(self->begin() + range.first,
                                                                  self->begin() + range.second);
    }
    void __delslice__(difference_type i, difference_type j)
    {
        const auto range = swig::KelTwoIndexRange(*self, i, j);
        self->erase(self->begin() + range.first, self->begin() + range.second);
    }
    void __setslice__(difference_type i, difference_type j,
                      const std::vector< kel::api::TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > >& v =
                          std::vector< kel::api::TavikDeviceInformation,std::allocator< kel::api::TavikDeviceInformation > >())
    {
        // A list assigned to a slice of itself is copied first: its elements would move while they are read.
        if (&v == self) {
            const std::vector< kel::api::TavikDeviceInformation > copy(v);
            swig::setslice(self, i, j, 1, copy);
        } else {
            swig::setslice(self, i, j, 1, v);
        }
    }
}
// The list the constructor copies is documented as SWIG names an unnamed parameter.
%typemap(doc, name="arg2") const std::vector< kel::api::TavikDeviceInformation >& other "arg2: $1_type"

// The indices of a slice object as SWIG's slice helpers expect them from PySlice_GetIndices (None filled in, a
// negative index counted from the end), but never left unset: an index that is not an int raises TypeError (the
// helpers would go on with it), an int beyond 64 bits is clamped as Python's lists clamp it, and a step longer
// than the list is shortened to one that selects the same elements.
%header %{
static int KelSliceIndices(PyObject* slice, Py_ssize_t length, Py_ssize_t* start, Py_ssize_t* stop, Py_ssize_t* step)
{
    auto* parts = reinterpret_cast<PySliceObject*>(slice);
    auto index = [](PyObject* value) {
        if (!PyLong_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None");
            throw KelPythonErrorSet();
        }
        const Py_ssize_t result = PyNumber_AsSsize_t(value, nullptr);
        if (result == -1 && PyErr_Occurred()) throw KelPythonErrorSet();
        return result;
    };
    *step = parts->step == Py_None ? 1 : index(parts->step);
    *step = std::clamp<Py_ssize_t>(*step, -length - 1, length + 1);
    *start = parts->start == Py_None ? (*step < 0 ? length - 1 : 0) : index(parts->start);
    if (parts->start != Py_None && *start < 0) *start += length;
    *stop = parts->stop == Py_None ? (*step < 0 ? -1 : length) : index(parts->stop);
    if (parts->stop != Py_None && *stop < 0) *stop += length;
    return 0;
}
#define PySlice_GetIndices(slice, length, start, stop, step) \
    KelSliceIndices(reinterpret_cast<PyObject*>(slice), length, start, stop, step)
%}

%template(TavikDeviceInformationVector) std::vector<kel::api::TavikDeviceInformation>;

// SWIG's helpers for slice objects take a start at or past the end for 0, and a slice assigned from the list itself
// reads elements it is overwriting. Slice objects are normalised here as Python lists normalise them, and a list
// assigned to a slice of itself is copied first.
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

    for method in (__getitem__, __delitem__, __setitem__):
        setattr(cls, method.__name__, method)

_kel_slice_methods(TavikDeviceInformationVector)
del _kel_slice_methods
%}
