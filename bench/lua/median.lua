-- Median seconds (processor time) of fn over repeated runs: at least `runs`
-- of them and more until they add up to `least` seconds, but no further run
-- once they add up to `most`.
return function(fn, runs, least, most)
    local times, total = {}, 0
    while (#times < runs or total < least) and total < most do
        local start = os.clock()
        fn()
        local elapsed = os.clock() - start
        times[#times + 1], total = elapsed, total + elapsed
    end
    table.sort(times)
    return times[(#times + 1) // 2]
end
