"""Many threads converting, decoding and compiling at once give the answers
one thread gives."""

from concurrent.futures import ThreadPoolExecutor

from helpers import Embedded, record
from test_module import run_python

THREADS = 8


class Item:
    pass


def work(nt, i):
    q_text = nt.query_form(nt.parse_query(f'a == {i} AND b IN [1, "x"] SORT BY c DESC LIMIT {i}'))
    q_tuples = nt.query_form(
        nt.compile_query("c", (1, ((0, 4, ("a",), (i,)), (0, 11, ("b",), (1, "x")))), [(("c",), True)], 0, i)
    )
    inner = nt.Layout(Item, [("n", "n", "int")])
    layout = nt.Layout(Item, [("s", "s", "str"), ("l", "l", ("list", "float")), ("o", "o", inner)])
    obj = Item()
    obj.s, obj.l = f"item {i}", [i, i / 2]
    obj.o = Item()
    obj.o.n = -i
    value = nt.to_value(layout, obj)
    plan = [(1, 1, None, False, None), (2, 2, None, False, [(1, 0, None, False, None)]), (3, 0, None, False, None)]
    data = record([(1, [float(i), i / 2]), (2, Embedded([(1, -i)])), (3, f"item {i}")])
    [back] = nt.decode(layout, plan, [data], "items", "/db")
    schema = nt.schema_form(nt.NativeSchema(i, [("c", [("f", "default", "float", i, False, True)])]))
    return q_text, q_tuples, value, (back.s, back.l, back.o.n), schema


def test_threads_give_the_answers_of_one(nt):
    expected = [work(nt, i) for i in range(64)]
    assert expected[5][0] == expected[5][1]
    with ThreadPoolExecutor(THREADS) as pool:
        for _ in range(4):
            assert list(pool.map(lambda i: work(nt, i), range(64))) == expected


def test_serials_stay_unique_across_threads(nt):
    def serials(_):
        return [nt.layout_form(nt.Layout(Item, []))[1] for _ in range(200)]

    with ThreadPoolExecutor(THREADS) as pool:
        every = [s for batch in pool.map(serials, range(THREADS)) for s in batch]
    assert len(set(every)) == len(every)


def test_the_first_lookups_of_a_process_race_safely():
    out = run_python(
        """
        import threading
        import _native_testing as nt
        from tamsor import TamsorError
        barrier = threading.Barrier(16)
        results = []

        class Item:
            pass

        def run():
            barrier.wait()
            try:
                nt.parse_query("a ==")
            except TamsorError as e:
                results.append(e.args[0])
            [obj] = nt.decode(nt.Layout(Item, []), [], [b"\\x00"], "c", "/db")
            results.append(type(obj).__name__)
            results.append(type(nt.compile_query("c", None, [], 0, None)).__name__)

        threads = [threading.Thread(target=run) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(set(results)), len(results))
        """
    )
    assert out == "['INVALID_QUERY', 'Item', 'NativeQuery'] 48"
