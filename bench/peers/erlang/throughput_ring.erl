%% Throughput ring: N processes, T tokens circulating with no delay. Each
%% process increments the token and sends it on. Hops are counted in a
%% write_concurrency counter (one slot per scheduler, summed on read).
%%
%% usage: erl +S 2:2 -noshell -pa ebin -run throughput_ring main N TOKENS THREADS WARMUP_S MEASURE_S
-module(throughput_ring).
-export([main/1]).

main([NS, TS, ThreadsS, WarmS, MeasS]) ->
    N = list_to_integer(NS),
    T = list_to_integer(TS),
    Threads = list_to_integer(ThreadsS),
    (T > 0 andalso T =< N) orelse begin
        say("need 0 < TOKENS =< N~n", []),
        erlang:halt(2)
    end,
    case erlang:system_info(schedulers_online) of
        Threads -> ok;
        S -> say("warning: ~b schedulers online, asked ~b~n", [S, Threads])
    end,
    %% Keep the boot and the clock reading ahead of N runnable processes.
    process_flag(priority, high),
    %% Load what is used after the ring runs: code_server has normal priority
    %% and would queue behind the ring.
    [{module, _} = code:ensure_loaded(M)
     || M <- [timer, io_lib, io_lib_format, file, prim_file, lists]],
    C = counters:new(1, [write_concurrency]),
    Pids = list_to_tuple([spawn(fun() -> node_init(C) end) || _ <- lists:seq(1, N)]),
    [element(I, Pids) ! {init, element(I rem N + 1, Pids)} || I <- lists:seq(1, N)],
    %% Messages between two processes stay ordered, so init precedes the token.
    [element(K * N div T + 1, Pids) ! 0 || K <- lists:seq(0, T - 1)],
    timer:sleep(ms(WarmS)),
    H0 = counters:get(C, 1),
    T0 = erlang:monotonic_time(),
    timer:sleep(ms(MeasS)),
    H1 = counters:get(C, 1),
    T1 = erlang:monotonic_time(),
    Secs = erlang:convert_time_unit(T1 - T0, native, microsecond) / 1.0e6,
    say("hops_per_sec=~b hops=~b interval_s=~.3f n=~b tokens=~b threads=~b~n",
        [round((H1 - H0) / Secs), H1 - H0, Secs, N, T,
         erlang:system_info(schedulers_online)]),
    erlang:halt(0).

%% Raw write from this process: the io server would queue behind the ring.
say(Fmt, Args) ->
    ok = file:write_file("/dev/stderr", io_lib:format(Fmt, Args), [append, raw]).

ms(S) ->
    round(try list_to_float(S) catch error:badarg -> list_to_integer(S) end * 1000).

node_init(C) ->
    receive {init, Succ} -> node(Succ, C) end.

node(Succ, C) ->
    receive
        V ->
            counters:add(C, 1, 1),
            Succ ! (V + 1) band 16#FFFFFFFF,
            node(Succ, C)
    end.
