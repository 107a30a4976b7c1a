/*
 * Walks a query's operations in order with one set of the collections written so far, and throws
 * at the first read or write that touches one of them. Subqueries go through the same walk and
 * set, so a write inside one also restricts whatever follows it outside.
 */
#include "modification_rules.hpp"

#include "errors.hpp"
#include "functions.hpp"

namespace arangodb_standin {

namespace {

[[noreturn]] void refuse(const std::string& what) {
    throw ArangoError(400, err::query_access_after_modification, "access after data-modification by " + what);
}

class AccessWalk {
public:
    void query(const Query& q) {
        for (const Op& op : q.ops) operation(op);
    }

private:
    void operation(const Op& op) {
        if (op.kind == OpKind::For && !op.collection.empty()) read(op.collection);
        // A write's own expressions precede its collection in the text: they may still read it.
        for (const Expr* e : {op.expr.get(), op.with.get(), op.update.get(), op.into_expr.get()})
            if (e) expression(*e);
        for (const auto& key : op.sort) expression(*key.expr);
        for (const auto& g : op.groups) expression(*g.expr);
        for (const auto& a : op.aggregates) expression(*a.expr);
        const bool writes = op.kind == OpKind::Insert || op.kind == OpKind::Update || op.kind == OpKind::Replace ||
                            op.kind == OpKind::Remove || op.kind == OpKind::Upsert;
        if (writes) {
            // Checking before inserting lets the first write to a collection pass and a second one
            // fail: INSERT into a, then UPDATE a, finds a already in the set.
            read(op.collection);
            written_.insert(op.collection);
        }
    }

    void expression(const Expr& e) {
        if (e.kind == ExprKind::Collection) read(e.name);
        if (e.subquery) query(*e.subquery);
        for (const auto& arg : e.args)
            if (arg) expression(*arg);
        // Tested after the arguments, so a subquery among them that writes already counts; unlike
        // in read(), a write to any collection is enough.
        if (e.kind == ExprKind::Call && e.function->reads_documents && !written_.empty())
            refuse("function " + e.name);
    }

    void read(const std::string& collection) {
        if (written_.count(collection)) refuse("collection '" + collection + "'");
    }

    std::set<std::string> written_;
};

}  // namespace

void check_access_after_modification(const Query& root) { AccessWalk().query(root); }

}  // namespace arangodb_standin
