// Random collections and random queries: find over a collection with
// indexes, over the same objects without indexes, and a plain evaluation of
// the filter over decoded objects written here must give the same objects
// in the same order; count must equal the length of find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "engine/query_fixture.h"

namespace tamsor {
namespace {

using namespace testing;

// Fields shared by the indexed collection "a" and the plain one "b".
std::vector<Field> object_fields() {
  // The number after each type is the field's id, which the indexes below refer to. A missing "d"
  // reads back as its default 7, and "owner" links to collection 3.
  return {
      field("id", scalar(K::Int), 1),
      field("n", scalar(K::Int), 2, true),
      field("f", scalar(K::Float), 3, true),
      field("s", scalar(K::String), 4, true),
      field("u", scalar(K::String), 5, true),
      field("tags", FieldType::list(scalar(K::Int)), 6, true),
      field("d", scalar(K::Int), 7, true, Value::integer(7)),
      field("owner", FieldType::link(3), 8, true),
      field("b", scalar(K::Bytes), 9, true),
      field("flag", scalar(K::Bool), 10, true),
  };
}

// Each index gives its own id, the id of its field and whether it is unique. All fields of "a" but
// "id", "b" and "flag" have one, and only the index on "u" is unique. Collection "t" must keep id
// 3, the link target of "owner", and the next ids must stay above those in use: 4 for collections,
// 8 for indexes.
Schema differential_schema() {
  Schema s;
  s.version = 1;
  s.collections.push_back(
      collection_of("a", 1, object_fields(),
                    {Index{1, 2, false}, Index{2, 3, false}, Index{3, 4, false}, Index{4, 5, true},
                     Index{5, 6, false}, Index{6, 8, false}, Index{7, 7, false}}));
  s.collections.push_back(collection_of("b", 2, object_fields(), {}));
  s.collections.push_back(collection_of("t", 3,
                                        {field("id", scalar(K::Int), 1), field("name", scalar(K::String), 2, true),
                                         field("age", scalar(K::Int), 3, true)},
                                        {}));
  s.next_collection_id = 4;
  s.next_index_id = 8;
  return s;
}

// The draws come from one engine, so a seed and round from a failure message can be run again. A
// draw added or removed anywhere shifts those after it and changes the cases each seed covers.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Zero gives zero without dividing by it, and without using up a draw.
  uint64_t below(uint64_t n) { return n ? rng_() % n : 0; }
  // The draw is 0 to 99, so chance(25) holds for the 25 values 0 to 24.
  bool chance(int percent) { return int(below(100)) < percent; }

  // Half the draws are small numbers from -3 to 8, so that objects share values and operands hit
  // them. The rest are within two of either end of the range, where stepping a bound by one could
  // overflow, or multiples of 2^20.
  int64_t small_or_large_int() {
    switch (below(6)) {
      case 0: return std::numeric_limits<int64_t>::min() + int64_t(below(3));
      case 1: return std::numeric_limits<int64_t>::max() - int64_t(below(3));
      // The product is taken before the shift: a draw of 5 with a minus sign becomes -5 * 2^20 =
      // -5242880. The size stays below 2^40, so nothing overflows.
      case 2: return int64_t(below(1u << 20)) * (chance(50) ? 1 : -1) << 20;
      default: return int64_t(below(12)) - 3;
    }
  }
  // Four draws in nine give halves from -1.5 to 2; the others are NaN, both zeros, the infinities
  // and 1e308, where ordering and equality are hardest.
  double some_float() {
    switch (below(9)) {
      case 0: return std::nan("");
      case 1: return -0.0;
      case 2: return 0.0;
      case 3: return std::numeric_limits<double>::infinity() * (chance(50) ? 1 : -1);
      case 4: return 1e308;
      default: return double(int64_t(below(8)) - 3) / 2;
    }
  }
  // Up to three pieces, chosen so that strings are often prefixes of each other, and different
  // draws can meet: "a" then "b" gives the same text as "ab".
  std::string some_string() {
    static const char* kPieces[] = {"a", "ab", "b", std::string_view("\0", 1).data(), "x", "abc", "é"};
    std::string s;
    size_t n = below(4);
    for (size_t i = 0; i < n; ++i) {
      size_t p = below(7);
      // Appending piece 3 as a C string would add nothing, because it ends at its first byte. The
      // zero byte is therefore pushed by itself.
      if (p == 3) {
        s.push_back('\0');
      } else {
        s += kPieces[p];
      }
    }
    return s;
  }
  // At most two bytes, each 0, 127 or 254, so values repeat, and the empty one is common.
  ByteString some_bytes() {
    ByteString b;
    size_t n = below(3);
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(below(3) * 127));
    return b;
  }

  // Every field but "id" may be left out. "u" is built from the caller's counter, so its unique
  // index meets no duplicate as long as each object gets its own counter. With six targets "owner"
  // is 0 to 7, and 6 and 7 lead to no object.
  Value object(int64_t id, uint64_t unique_counter, size_t targets) {
    std::vector<std::pair<std::string, Value>> e{{"id", Value::integer(id)}};
    if (chance(80)) e.emplace_back("n", Value::integer(small_or_large_int()));
    if (chance(80)) e.emplace_back("f", Value::floating(some_float()));
    if (chance(80)) e.emplace_back("s", Value::string(some_string()));
    if (chance(50)) e.emplace_back("u", Value::string("u" + std::to_string(unique_counter)));
    if (chance(80)) {
      ValueList tags;
      size_t n = below(4);
      for (size_t i = 0; i < n; ++i) tags.push_back(Value::integer(int64_t(below(6))));
      e.emplace_back("tags", Value::list(std::move(tags)));
    }
    if (chance(50)) e.emplace_back("d", Value::integer(int64_t(below(10))));
    if (chance(80)) e.emplace_back("owner", Value::integer(int64_t(below(targets + 2))));  // some missing
    if (chance(70)) e.emplace_back("b", Value::bytes(some_bytes()));
    if (chance(70)) e.emplace_back("flag", Value::boolean(chance(50)));
    return object_of(std::move(e));
  }

  // Operands come from ranges near those of the stored values, so that tests both hit and miss.
  // "tags", "d", "owner" and "owner.age" share the last line, which gives -1 to 8: "tags" holds 0
  // to 5, so bounds fall on both sides of its values.
  Value operand_for(const std::string& path) {
    // One in five operands for the float field is an integer, which must compare as the float of
    // the same value.
    if (path == "f") return chance(20) ? Value::integer(int64_t(below(5)) - 2) : Value::floating(some_float());
    if (path == "s" || path == "owner.name") return Value::string(some_string());
    if (path == "u") return Value::string("u" + std::to_string(below(40)));
    if (path == "b") return Value::bytes(some_bytes());
    if (path == "flag") return Value::boolean(chance(50));
    if (path == "n") return Value::integer(chance(30) ? small_or_large_int() : int64_t(below(12)) - 3);
    if (path == "id") return Value::integer(int64_t(below(70)));
    return Value::integer(int64_t(below(10)) - 1);
  }

  Filter test() {
    static const char* kPaths[] = {"id", "n",     "f", "s",    "u",          "tags",
                                   "d",  "owner", "b", "flag", "owner.name", "owner.age"};
    const std::string path = kPaths[below(12)];
    FieldPath names;
    size_t dot = path.find('.');
    if (dot == std::string::npos) {
      names = {path};
    } else {
      names = {path.substr(0, dot), path.substr(dot + 1)};
    }
    const bool stringy = path == "s" || path == "owner.name" || path == "u";
    // Kinds 11 to 13 are the text operators, drawn only for string paths. Kinds 0 to 10 are open
    // to every path.
    uint64_t kind = below(stringy ? 14 : 11);
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      // The cast relies on the values 0 to 5 of Operator being operators that take one operand;
      // reordering that enum would change what is drawn here.
      case 5: return test_of(Operator(kind), names, {operand_for(path)});
      // The two bounds are not put in order, so a range such as 5 to 2, which holds no value, is
      // tested too.
      case 6: return test_of(Operator::Between, names, {operand_for(path), operand_for(path)});
      case 7: {
        std::vector<Value> values;
        size_t n = below(4);
        for (size_t i = 0; i < n; ++i) values.push_back(operand_for(path));
        // Repeats the first value, because an object that matches twice must still be returned
        // once. The list may also be empty, and then matches nothing.
        if (n && chance(50)) values.push_back(values[0]);
        return test_of(Operator::In, names, std::move(values));
      }
      case 8: return test_of(Operator::IsNull, names);
      // A null operand is meant to be refused, so this kind exercises the path on which both
      // collections must give the same error.
      case 9: return test_of(Operator::Eq, names, {Value::null()});
      case 10:
        if (path == "tags") return test_of(Operator::Contains, names, {operand_for(path)});
        return test_of(Operator::Ne, names, {Value::null()});
      case 11: return test_of(Operator::StartsWith, names, {operand_for(path)});
      case 12: return test_of(Operator::Contains, names, {operand_for(path)});
      default: return test_of(Operator::EndsWith, names, {operand_for(path)});
    }
  }

  // A filter starts at depth 0 and becomes a single test at depth 3 at the latest, so at most
  // three connectives are nested. AND and OR may have just one child.
  Filter filter(int depth) {
    if (depth >= 3 || chance(40)) return test();
    switch (below(3)) {
      case 0: {
        std::vector<Filter> c;
        size_t n = 1 + below(3);
        for (size_t i = 0; i < n; ++i) c.push_back(filter(depth + 1));
        return Filter::make_and(std::move(c));
      }
      case 1: {
        std::vector<Filter> c;
        size_t n = 1 + below(3);
        for (size_t i = 0; i < n; ++i) c.push_back(filter(depth + 1));
        return Filter::make_or(std::move(c));
      }
      default: return Filter::make_not(filter(depth + 1));
    }
  }

  // Two or three tests on the list field, each of which any element may
  // meet: an index range merged from several of them would leave objects
  // out whose elements meet them one by one.
  Filter list_tests() {
    static const Operator kOps[] = {Operator::Lt, Operator::Le,      Operator::Gt, Operator::Ge, Operator::Lt,
                                    Operator::Gt, Operator::Between, Operator::Eq, Operator::In};
    std::vector<Filter> c;
    size_t n = 2 + below(2);
    for (size_t i = 0; i < n; ++i) {
      const Operator op = kOps[below(std::size(kOps))];
      std::vector<Value> operands{operand_for("tags")};
      // Between needs its second operand; In takes one or two.
      if (op == Operator::Between || (op == Operator::In && chance(50))) operands.push_back(operand_for("tags"));
      c.push_back(test_of(op, {"tags"}, std::move(operands)));
    }
    if (chance(25)) c.push_back(test());
    // For example, tags [0, 5] meets both "> 3" and "< 1", each through another element, though no
    // single number lies in both ranges.
    return Filter::make_and(std::move(c));
  }

  // Up to three keys, and the same one may come twice. "tags" is not among them, so each key
  // reaches one value per object.
  std::vector<SortKey> sort_keys() {
    static const char* kKeys[] = {"id", "n", "f", "s", "d", "flag", "b", "u", "owner", "owner.age"};
    std::vector<SortKey> keys;
    size_t n = below(4);
    for (size_t i = 0; i < n; ++i) {
      std::string p = kKeys[below(10)];
      FieldPath names = p == "owner.age" ? FieldPath{"owner", "age"} : FieldPath{p};
      keys.push_back(SortKey{names, chance(50)});
    }
    return keys;
  }

 private:
  std::mt19937_64 rng_;
};

// ---- the plain evaluation over decoded objects --------------------------

struct Oracle {
  // Held by reference, so the schema must outlive the oracle.
  const Schema& schema;
  // Linked objects by id. An id that is not here is a link to a missing object.
  std::map<int64_t, Value> targets;

  // Collects the values a path ends at, calling itself for the linked object after each link. A
  // null or dangling link gives one null: with owner 7 and no such target, "owner.age" reaches
  // null. An absent list also gives one null, but an empty list gives nothing, so no test on it
  // holds, not even IsNull.
  void reach(const Value& current, const Collection& c, const FieldPath& names, size_t i, std::vector<Value>& out) {
    const Field* f = find_field(c.fields, names[i]);
    const Value* v = object_get_field(current.as_object(), names[i]);
    Value value = v ? *v : Value();
    const bool last = i + 1 == names.size();
    std::vector<Value> items;
    if (f->type.is(K::List)) {
      if (value.is(ValueKind::List)) {
        items = value.as_list();
      } else {
        items.push_back(Value());  // an absent list reaches one null
      }
    } else {
      items.push_back(value);
    }
    for (const Value& item : items) {
      if (last) {
        out.push_back(item);
        continue;
      }
      // Only links go on in this schema.
      if (item.is_null()) {
        out.push_back(Value());
        continue;
      }
      auto it = targets.find(item.as_int());
      if (it == targets.end()) {
        out.push_back(Value());
        continue;
      }
      reach(it->second, *schema.collection_by_id(f->type.link_target()), names, i + 1, out);
    }
  }

  static Value operand(const Value& v, const FieldType* type) {
    if (type && type->is(K::Float) && v.is(ValueKind::Int)) return Value::floating(double(v.as_int()));
    return v;
  }

  // Finds the type that operands are compared as: the element type for a list, and the key type of
  // the target for a link at the end of the path. "owner" thus compares as the integer id of "t",
  // and "owner.age" as the type of "age".
  const FieldType* value_type(const Collection& c, const FieldPath& names) {
    const Collection* cur = &c;
    const FieldType* t = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      const Field* f = find_field(cur->fields, names[i]);
      t = &f->type;
      if (t->is(K::List)) t = &t->element();
      if (t->is(K::Link)) {
        cur = schema.collection_by_id(t->link_target());
        if (i + 1 == names.size()) t = &cur->key_field()->type;
      }
    }
    return t;
  }

  // Decides a test for one reached value. Null meets only IsNull, so with "n" absent "n != 5" is
  // false, while NOT "n = 5" is true because the negation is applied to the finished answer.
  static bool test_one(const Filter::Test& t, const Value& v, const FieldType* type, bool last_is_list) {
    if (t.op == Operator::IsNull) return v.is_null();
    if (v.is_null()) return false;
    auto cmp = [&](size_t i) { return compare_values(v, operand(t.operands[i], type)); };
    switch (t.op) {
      case Operator::Eq: return cmp(0) == 0;
      case Operator::Ne: return cmp(0) != 0;
      case Operator::Lt: return cmp(0) < 0;
      case Operator::Le: return cmp(0) <= 0;
      case Operator::Gt: return cmp(0) > 0;
      case Operator::Ge: return cmp(0) >= 0;
      case Operator::Between: return cmp(0) >= 0 && cmp(1) <= 0;
      case Operator::In:
        for (size_t i = 0; i < t.operands.size(); ++i)
          if (cmp(i) == 0) return true;
        return false;
      case Operator::Contains:
        // On a list, Contains asks whether an element equals the operand; on a string it falls
        // through to the substring search.
        if (last_is_list) return cmp(0) == 0;
        [[fallthrough]];
      case Operator::StartsWith:
      case Operator::EndsWith: {
        if (!v.is(ValueKind::String)) return false;
        const std::string& s = v.as_string();
        const std::string& p = t.operands[0].as_string();
        if (t.op == Operator::Contains) return s.find(p) != std::string::npos;
        if (t.op == Operator::StartsWith) return s.starts_with(p);
        return s.ends_with(p);
      }
      default: return false;
    }
  }

  // An AND stops at its first failing child and an OR at its first match. A test holds as soon as
  // one reached value meets it, so two tests on a list may be met by different elements.
  bool matches(const Value& object, const Collection& c, const Filter& f) {
    if (auto* a = f.as<Filter::And>()) {
      for (const Filter& child : a->children)
        if (!matches(object, c, child)) return false;
      return true;
    }
    if (auto* o = f.as<Filter::Or>()) {
      for (const Filter& child : o->children)
        if (matches(object, c, child)) return true;
      return false;
    }
    if (auto* n = f.as<Filter::Not>()) return !matches(object, c, *n->child);
    // The dereference relies on the other three kinds having returned above.
    const auto& t = *f.as<Filter::Test>();
    std::vector<Value> values;
    reach(object, c, t.path, 0, values);
    const FieldType* type = value_type(c, t.path);
    const bool last_is_list = find_field(c.fields, t.path[0])->type.is(K::List) && t.path.size() == 1;
    for (const Value& v : values)
      if (test_one(t, v, type, last_is_list)) return true;
    return false;
  }

  // Filters, sorts and then cuts the page, in that order; offset and limit count sorted matches,
  // not stored objects.
  std::vector<int64_t> run(const std::vector<Value>& objects, const Collection& c, const Query& q) {
    struct Row {
      std::vector<Value> keys;
      int64_t id;
    };
    std::vector<Row> rows;
    for (const Value& o : objects) {
      if (q.filter && !matches(o, c, *q.filter)) continue;
      Row r{{}, object_get_field(o.as_object(), "id")->as_int()};
      for (const SortKey& k : q.sort_keys) {
        std::vector<Value> values;
        reach(o, c, k.path, 0, values);
        r.keys.push_back(values.empty() ? Value() : values[0]);
      }
      rows.push_back(std::move(r));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      for (size_t i = 0; i < q.sort_keys.size(); ++i) {
        auto o = compare_values(a.keys[i], b.keys[i]);
        // Descending turns round only the comparison of keys that differ. Objects with equal keys
        // fall through to ascending id in either direction.
        if (o != 0) return q.sort_keys[i].descending ? o > 0 : o < 0;
      }
      return a.id < b.id;  // ids of this test are non-negative, so key order is number order
    });
    std::vector<int64_t> out;
    for (size_t i = q.offset; i < rows.size(); ++i) {
      // Checked before the row is added, so a limit of 0 returns nothing. An offset past the last
      // row skips the loop altogether.
      if (q.limit && out.size() >= *q.limit) break;
      out.push_back(rows[i].id);
    }
    return out;
  }
};

// Writes the filter out for failure messages. AND and OR bring their own parentheses, so NOT needs
// none.
std::string show(const Filter& f) {
  auto list = [](const std::vector<Filter>& c, const char* sep) {
    std::string out = "(";
    for (size_t i = 0; i < c.size(); ++i) out += (i ? sep : "") + show(c[i]);
    return out + ")";
  };
  if (auto* a = f.as<Filter::And>()) return list(a->children, " AND ");
  if (auto* o = f.as<Filter::Or>()) return list(o->children, " OR ");
  if (auto* n = f.as<Filter::Not>()) return "NOT " + show(*n->child);
  const auto& t = *f.as<Filter::Test>();
  std::string out;
  for (size_t i = 0; i < t.path.size(); ++i) out += (i ? "." : "") + t.path[i];
  out += " " + std::string(operator_name(t.op));
  for (const Value& v : t.operands) out += " " + v.debug_text();
  return out;
}

std::string show(const Query& q) {
  std::string out = q.filter ? show(*q.filter) : "-";
  // Prints only the last name of each sort path, so "owner.age" shows as "age".
  for (const SortKey& k : q.sort_keys) out += " SORT " + k.path.back() + (k.descending ? " DESC" : "");
  out += " OFFSET " + std::to_string(q.offset);
  if (q.limit) out += " LIMIT " + std::to_string(*q.limit);
  return out;
}

// Turns a result into text, so that a failed comparison prints the ids in order, or the error in
// place of them. The oracle's plain vector converts to a successful result and goes through the
// same code.
std::string describe(const Result<std::vector<int64_t>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (int64_t id : *r) s += std::to_string(id) + " ";
  return s;
}

TEST(QueryDifferential, IndexedPlainAndOracleAgree) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    Gen gen(seed);
    QueryDatabase db(differential_schema());
    std::vector<Value> targets, objects;
    const size_t target_count = 6;
    for (size_t i = 0; i < target_count; ++i) {
      std::vector<std::pair<std::string, Value>> e{{"id", Value::integer(int64_t(i))}};
      if (gen.chance(80)) e.emplace_back("name", Value::string(gen.some_string()));
      if (gen.chance(80)) e.emplace_back("age", Value::integer(int64_t(gen.below(10))));
      targets.push_back(object_of(std::move(e)));
    }
    const size_t count = 40 + gen.below(200);
    // Object i gets an id from 3i to 3i + 2, so ids rise without repeating and leave gaps: i = 4
    // gives 12, 13 or 14. Some id operands therefore name no object.
    for (size_t i = 0; i < count; ++i) objects.push_back(gen.object(int64_t(i * 3 + gen.below(3)), i, target_count));
    std::sort(objects.begin(), objects.end(), [](const Value& a, const Value& b) {
      return object_get_field(a.as_object(), "id")->as_int() < object_get_field(b.as_object(), "id")->as_int();
    });
    // std::unique drops only equal neighbours, so the sort by id has to come first.
    objects.erase(std::unique(objects.begin(), objects.end(),
                              [](const Value& a, const Value& b) {
                                return object_get_field(a.as_object(), "id")->as_int() ==
                                       object_get_field(b.as_object(), "id")->as_int();
                              }),
                  objects.end());
    db.put("t", targets);
    db.put("a", objects);
    db.put("b", objects);

    // The decoded objects as the database reads them back (defaults filled).
    Oracle oracle{db.schema(), {}};
    std::vector<Value> decoded;
    {
      auto txn = db.read();
      for (const Value& t : targets) {
        auto got = get_object(*txn, db.schema(), "t", *object_get_field(t.as_object(), "id"));
        ASSERT_TRUE(got && *got);
        oracle.targets[object_get_field(t.as_object(), "id")->as_int()] = **got;
      }
      // The oracle works on what is read back, not on what was generated: an object stored without
      // "d" has to be judged with 7. Reading "b" is enough, since "a" has the same fields and
      // objects.
      for (const Value& o : objects) {
        auto got = get_object(*txn, db.schema(), "b", *object_get_field(o.as_object(), "id"));
        ASSERT_TRUE(got && *got);
        decoded.push_back(**got);
      }
    }

    auto txn = db.read();
    int compared = 0;
    // Random filters, then filters that hold several tests on the list field.
    for (int round = 0; round < 360; ++round) {
      Query q;
      // The last 60 of the 360 rounds are list filters. Of the others, about one in seven has no
      // filter at all.
      if (round >= 300) {
        q.filter = gen.list_tests();
      } else if (gen.chance(85)) {
        q.filter = gen.filter(0);
      }
      q.sort_keys = gen.sort_keys();
      // Offsets run from 0 to 5 and limits from 0 to 11, which takes in the empty page. Without a
      // limit every row after the offset is returned.
      if (gen.chance(40)) q.offset = gen.below(6);
      if (gen.chance(50)) q.limit = gen.below(12);
      std::string text = std::to_string(seed) + "/" + std::to_string(round) + ": " + show(q);
      // Each call builds its own bound query from a clone, so the same q serves both finds, both
      // counts and the oracle.
      auto make = [&] { return BoundQuery{QuerySource::of(q.clone()), std::nullopt}; };
      auto indexed = db.find_ids(*txn, "a", make());
      auto plain = db.find_ids(*txn, "b", make());
      if (!plain) {
        // Refusals (null operands, strings tests on other types) are the
        // same whatever the access.
        ASSERT_EQ(plain.error().code(), ErrorCode::InvalidQuery) << text << " " << plain.error().text();
        // An index must not turn a refused query into an answer, nor change the words of the
        // refusal. The oracle does not model refusals, so the round ends here.
        ASSERT_FALSE(indexed) << text;
        EXPECT_EQ(indexed.error().text(), plain.error().text()) << text;
        continue;
      }
      ++compared;
      auto expected = oracle.run(decoded, db.collection("b"), q);
      // The collection without indexes is checked first: a mismatch here does not involve an
      // index, while one on the next line alone points to index access.
      ASSERT_EQ(describe(plain), describe(expected)) << text;
      ASSERT_EQ(describe(indexed), describe(expected)) << text;
      for (const char* name : {"a", "b"}) {
        auto n = count_objects(*txn, db.schema(), db.collection(name), make());
        ASSERT_TRUE(n) << n.error().text();
        // The expected size is taken after offset and limit, so count must apply them as well.
        ASSERT_EQ(*n, expected.size()) << text << " " << name;
      }
    }
    // Refused rounds prove nothing about results; this keeps a seed from passing when almost all
    // of its queries were refused.
    EXPECT_GT(compared, 100);
  }
}

}  // namespace
}  // namespace tamsor
