// The pool of the runtime-only test schema of the reflection tests.

#include <fstream>
#include <iterator>
#include <string>

#include "keel/log/check.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/reflection_test_util.h"

namespace tessera::testing {

// The pool of the runtime-only test schema (maps, lazy fields), with a few
// fields the schema compiler does not write added by hand.
const DescriptorPool& DynamicTestPool() {
  static const DescriptorPool* const pool = [] {
    std::ifstream in(DYNAMIC_TEST_SCHEMA, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FileDescriptorProto file;
    CHECK(file.ParseFromString(bytes)) << DYNAMIC_TEST_SCHEMA;
    DescriptorProto* lazy = nullptr;
    for (DescriptorProto& m : *file.mutable_message_type()) {
      if (m.name() == "Lazy") lazy = &m;
    }
    CHECK(lazy != nullptr);
    auto add = [&](const char* name, int number, FieldDescriptorProto::Type type, int oneof) {
      FieldDescriptorProto* f = lazy->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      f->set_type(type);
      if (oneof >= 0) f->set_oneof_index(oneof);
      return f;
    };
    add("oneof_cord", 10, FieldDescriptorProto::TYPE_STRING, 0)
        ->mutable_options()
        ->set_ctype(FieldOptions::CORD);
    add("oneof_piece", 11, FieldDescriptorProto::TYPE_BYTES, 0)
        ->mutable_options()
        ->set_ctype(FieldOptions::STRING_PIECE);
    // Members of one oneof are declared together: move the two new ones
    // behind the last member written in the schema.
    int last_member = 0;
    for (int i = 0; i < lazy->field_size() - 2; ++i) {
      if (lazy->field(i).has_oneof_index()) last_member = i;
    }
    for (int k = 0; k < 2; ++k) {
      for (int i = lazy->field_size() - 2 + k; i > last_member + 1 + k; --i) {
        lazy->mutable_field()->SwapElements(i, i - 1);
      }
    }
    FieldDescriptorProto* weak = add("weak_item", 12, FieldDescriptorProto::TYPE_MESSAGE, -1);
    weak->set_type_name(".tessera_dynamic.Item");
    weak->mutable_options()->set_weak(true);
    auto* p = new DescriptorPool;
    // Weak fields need weak imports, or a pool that allows what it lacks.
    p->AllowUnknownDependencies();
    CHECK(p->BuildFile(file) != nullptr);
    return p;
  }();
  return *pool;
}

}  // namespace tessera::testing
