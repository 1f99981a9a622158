// The resolution of a declaration against the stored schema through the
// migration steps. Within a step the lists apply in the order field renames,
// replaced fields, deleted collections, collection renames, each seeing the
// names the working state has at that moment.
#include <algorithm>
#include <format>

#include "schema/resolution.h"

namespace tamsor {

namespace {

// The stored collections as the steps change them.
class WorkingState {
 public:
  // The steps edit a copy, so the stored schema stays intact and can be returned as the previous
  // one.
  explicit WorkingState(const Schema& stored) : collections_(stored.collections) {}

  Status apply(const Migration& step) {
    const uint64_t v = step.version;
    for (const Migration::FieldRename& r : step.field_renames) {
      TAMSOR_ASSIGN_OR_RETURN(Collection * c, named(v, r.collection));
      // The new name must be free at this moment, so swapping `a` and `b` takes three renames
      // through a spare name. Renaming a field to itself is refused too.
      if (find_field(c->fields, r.new_name) != nullptr) {
        return refuse_declaration(std::format("the migration to version {} renames `{}.{}` to `{}`, which exists", v,
                                              r.collection, r.old_name, r.new_name));
      }
      Field* field = field_named(*c, r.old_name);
      if (field == nullptr) {
        return refuse_declaration(std::format("the migration to version {} renames `{}.{}`, which does not exist", v,
                                              r.collection, r.old_name));
      }
      field->name = r.new_name;
    }
    for (const Migration::ReplacedField& r : step.replaced_fields) {
      TAMSOR_ASSIGN_OR_RETURN(Collection * c, named(v, r.collection));
      // Renames of this step are already done, so a field renamed from `a` to `b` has to be listed
      // here as `b`.
      const Field* field = field_named(*c, r.field);
      if (field == nullptr) {
        return refuse_declaration(std::format("the migration to version {} replaces `{}.{}`, which does not exist", v,
                                              r.collection, r.field));
      }
      if (field->id == c->primary_key_field) {
        return refuse_declaration(std::format(
            "the migration to version {} replaces the primary key of `{}`, which cannot change", v, r.collection));
      }
      // Collection and field are recorded by id, so the mark survives later renames of either.
      replaced_[c->id].push_back(field->id);
    }
    for (const std::string& name : step.deleted_collections) {
      TAMSOR_ASSIGN_OR_RETURN(Collection * c, named(v, name));
      // The id has to be read before the erase, which moves the following collections down and
      // leaves `c` pointing at another one or at the end.
      deleted_.push_back(c->id);
      collections_.erase(collections_.begin() + (c - collections_.data()));
    }
    for (const auto& [old_name, new_name] : step.collection_renames) {
      TAMSOR_ASSIGN_OR_RETURN(Collection * c, named(v, old_name));
      // Deletions came first, so a rename may take the name of a collection deleted in the same
      // step.
      if (find(new_name) != nullptr) {
        return refuse_declaration(
            std::format("the migration to version {} renames `{}` to `{}`, which exists", v, old_name, new_name));
      }
      c->name = new_name;
    }
    return {};
  }

  // The pointer leads into the vector, so it holds only until a collection is erased; look it up
  // again after that.
  Collection* find(std::string_view name) {
    for (Collection& c : collections_)
      if (c.name == name) return &c;
    return nullptr;
  }
  // A collection without replaced fields yields an empty span. Otherwise the span views the list
  // held here, so this object must outlive it.
  std::span<const uint64_t> replaced(uint64_t collection_id) const {
    auto it = replaced_.find(collection_id);
    return it == replaced_.end() ? std::span<const uint64_t>() : std::span<const uint64_t>(it->second);
  }
  const std::vector<Collection>& collections() const { return collections_; }
  // Mutable so that resolve_migration can move the list out once the steps are done.
  std::vector<uint64_t>& deleted() { return deleted_; }

 private:
  Result<Collection*> named(uint64_t version, std::string_view name) {
    Collection* c = find(name);
    if (c == nullptr) {
      return refuse_declaration(std::format(
          "the migration to version {} names `{}`, which the schema before it does not have", version, name));
    }
    return c;
  }
  static Field* field_named(Collection& c, std::string_view name) {
    for (Field& f : c.fields)
      if (f.name == name) return &f;
    return nullptr;
  }

  std::vector<Collection> collections_;
  // Collection id to the ids of its replaced fields.
  std::map<uint64_t, std::vector<uint64_t>> replaced_;
  std::vector<uint64_t> deleted_;
};

// The indexes of a declared collection: a stored index is kept with its id
// when its field, unique flag and the field's default are unchanged;
// every other index gets a new id and a build. Sorted by id.
Result<std::vector<Index>> resolve_indexes(const CollectionDecl& declared, const Collection* working,
                                           const std::vector<Field>& fields, uint64_t collection_id,
                                           SchemaResolution& out) {
  std::vector<Index> indexes;
  indexes.reserve(declared.indexes.size());
  for (const IndexDecl& d : declared.indexes) {
    // Looked up among the resolved fields, so an index can name a field that this same declaration
    // adds.
    const Field* field = find_field(fields, d.field);
    if (field == nullptr)
      return refuse_declaration(std::format("`{}` indexes `{}`, which it does not have", declared.name, d.field));
    const Index* kept = nullptr;
    if (working != nullptr) {
      // Matching by id keeps the index of a renamed field. A new or replaced field has an id the
      // working collection lacks, so its index is built anew.
      const Field* before = working->field_by_id(field->id);
      // Objects written before the field existed read its default, so a changed default changes
      // the values an index has to hold for them.
      if (before != nullptr && same_default(before->default_value, field->default_value)) {
        for (const Index& stored : working->indexes) {
          if (stored.field_id == field->id && stored.unique == d.unique) {
            kept = &stored;
            break;
          }
        }
      }
    }
    if (kept) {
      indexes.push_back(*kept);
    } else {
      // Takes the next number from the result's schema, so the caller must have set that counter
      // from the stored schema first.
      indexes.push_back(Index{out.schema.next_index_id++, field->id, d.unique});
      out.index_builds.push_back(IndexBuild{collection_id, indexes.back()});
    }
  }
  std::ranges::stable_sort(indexes, {}, &Index::id);
  // Whatever stored index was not kept is dropped. Changing only the unique flag therefore yields
  // both a drop of the old id and a build under a new one.
  if (working != nullptr) {
    for (const Index& stored : working->indexes) {
      if (std::ranges::find(indexes, stored.id, &Index::id) == indexes.end())
        out.dropped_indexes.push_back(stored.id);
    }
  }
  return indexes;
}

}  // namespace

Result<SchemaResolution> resolve_migration(const SchemaDecl& declared, const Schema& stored,
                                           std::span<const Migration> steps) {
  WorkingState working(stored);
  SchemaResolution out;
  for (const Migration& step : steps) {
    // The steps build on each other: each sees the names its predecessors left, so they must come
    // in the order they are to apply.
    TAMSOR_TRY(working.apply(step));
    if (step.action) out.step_actions.push_back(StepAction{step.version, step.action});
  }

  // Continuing the stored counters keeps new ids apart from those already handed out, including
  // ids of deleted collections and dropped indexes.
  out.schema.next_collection_id = stored.next_collection_id;
  out.schema.next_index_id = stored.next_index_id;
  CollectionIdMap ids;
  // All ids are settled before any field is resolved, so collections can link to themselves, to
  // each other or to later ones. With a counter of 4, the first collection without a stored match
  // gets 4.
  for (const CollectionDecl& c : declared.collections) {
    const Collection* w = working.find(c.name);
    ids.emplace(c.name, w ? w->id : out.schema.next_collection_id++);
  }
  // A collection renamed in the declaration without a migration step is refused here as well,
  // because its old name is still in the working state.
  for (const Collection& w : working.collections()) {
    if (!ids.contains(w.name)) {
      return refuse_declaration(
          std::format("the collection `{}` is gone from the schema; a migration has to delete it", w.name));
    }
  }

  for (const CollectionDecl& d : declared.collections) {
    const Collection* w = working.find(d.name);
    const uint64_t id = ids.find(d.name)->second;
    std::optional<StoredFields> stored_fields;
    // Left empty for a new collection, which makes resolve_fields number from 1 and accept
    // required fields without defaults.
    if (w) stored_fields = StoredFields{w->fields, w->next_field_id};
    const std::vector<FieldDecl> effective = d.effective_fields();
    TAMSOR_ASSIGN_OR_RETURN(ResolvedFields fields,
                            resolve_fields(d.name, effective, stored_fields,
                                           w ? working.replaced(w->id) : std::span<const uint64_t>(), ids));
    const Field* key = find_field(fields.fields, d.primary_key_name());
    if (key == nullptr) return refuse_declaration(std::format("`{}` has no primary key field", d.name));
    // A declaration that names no primary key gets an automatically incremented one.
    const bool auto_increment = !d.primary_key;
    // The key is compared by id, so renaming its field through a migration passes, while pointing
    // the key at another field does not.
    if (w && (key->id != w->primary_key_field || w->auto_increment != auto_increment)) {
      return refuse_declaration(std::format("the primary key of `{}` changed, which a migration cannot do", d.name));
    }
    Collection c;
    c.name = d.name;
    c.primary_key_field = key->id;
    // Has to run before the fields are moved into the collection below, since it looks the indexed
    // fields up in them.
    TAMSOR_ASSIGN_OR_RETURN(c.indexes, resolve_indexes(d, w, fields.fields, id, out));
    c.fields = std::move(fields.fields);
    c.next_field_id = fields.next_field_id;
    c.id = id;
    c.auto_increment = auto_increment;
    out.schema.collections.push_back(std::move(c));
  }
  std::ranges::stable_sort(out.schema.collections, {}, &Collection::id);
  out.schema.version = declared.version;
  out.deleted_collections = std::move(working.deleted());
  // The schema as it was before any step, not the working state.
  out.previous = stored;
  return out;
}

}  // namespace tamsor
