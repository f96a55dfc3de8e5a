// The device list: std::vector<TavikDeviceInformation> as a mutable Python sequence, with the vector's own
// operations and its position class. Indexing, front() and back() give views that keep the list alive;
// slicing, iteration and pop() give copies.
%include <std_vector.i>


%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &__getitem__)
%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &front)
%kel_view_of_self(std::vector< kel::api::TavikDeviceInformation >::value_type const &back)

%template(TavikDeviceInformationVector) std::vector<kel::api::TavikDeviceInformation>;
