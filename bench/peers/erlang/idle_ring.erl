%% Idle ring: N mostly sleeping processes, a single token crawling around.
%%
%% One process per agent. Its mailbox is the agent's mailbox; the collector
%% is a receive timeout (every 500 ms) that takes at most one queued message;
%% the forwarder is an erlang:send_after timer. Both run on absolute
%% deadlines, so handling latency and the other activity's wake-ups do not
%% stretch the period and a lagging scheduler catches up. A second process
%% per agent would only add a hop between collector and forwarder and double
%% the process count, so one process is both the idiomatic and the fairer
%% choice.
%%
%% Trace lines go to one writer process that batches whatever is queued
%% (up to 4096 lines) into one write on a raw file. No delayed_write: it is
%% served by a helper process of normal priority that the writer would wait
%% on. The writer's mailbox is kept off-heap, or every garbage
%% collection copies the whole backlog of start-up lines. The writer and the
%% booting process run at high priority: at normal priority they queue
%% behind up to 10^6 agents that wake every 500 ms. For the same reason
%% figures go to stderr by a raw write (the io server is one more
%% normal-priority process) and the modules used after start-up are
%% preloaded.
%%
%% usage: erl +S 2:2 -noshell -pa ebin -run idle_ring main N CYCLE_MS THREADS RUN_S TRACE_FILE
-module(idle_ring).
-export([main/1]).

-define(COLLECT_MS, 500).

-record(st, {id, succ_id, succ, cycle, writer, ticks, next_collect, next_forward,
             pending = false, counter = 0}).

main([NS, CycleS, ThreadsS, RunS, Path]) ->
    N = list_to_integer(NS),
    Cycle = list_to_integer(CycleS),
    Threads = list_to_integer(ThreadsS),
    RunMs = round(list_to_float_or_int(RunS) * 1000),
    case erlang:system_info(schedulers_online) of
        Threads -> ok;
        S -> say("warning: ~b schedulers online, asked ~b~n", [S, Threads])
    end,
    process_flag(priority, high),
    preload(),
    Writer = spawn_writer(Path),
    Left = atomics:new(1, []),
    atomics:put(Left, 1, N),
    Main = self(),
    %% Collector wake-ups (one slot per scheduler): tells whether the
    %% schedulers keep up; the expected rate is 2 per agent per second.
    Ticks = counters:new(1, [write_concurrency]),
    Pids = list_to_tuple([spawn(fun() -> agent_init(I, Cycle, Writer, Ticks, Left, Main) end)
                          || I <- lists:seq(1, N)]),
    [element(I, Pids) ! {init, I rem N + 1, element(I rem N + 1, Pids)}
     || I <- lists:seq(1, N)],
    N > 0 andalso receive all_started -> ok end,
    StartMs = erlang:convert_time_unit(erlang:monotonic_time()
                                       - erlang:system_info(start_time),
                                       native, microsecond) / 1000,
    say("startup_ms=~.1f agents=~b threads=~b~n",
        [StartMs, N, erlang:system_info(schedulers_online)]),
    K0 = counters:get(Ticks, 1),
    T0 = erlang:monotonic_time(),
    timer:sleep(RunMs),
    Secs = erlang:convert_time_unit(erlang:monotonic_time() - T0, native,
                                    microsecond) / 1.0e6,
    say("collect_per_sec=~b expected=~b~n",
        [round((counters:get(Ticks, 1) - K0) / Secs), 2 * N]),
    Writer ! {close, self()},
    receive closed -> ok end,
    erlang:halt(0).

%% Modules are loaded on first call through code_server, a normal-priority
%% process: once 10^6 agents are runnable a first call to timer or io_lib
%% from here would wait a minute or more. Load them before the agents start.
preload() ->
    [{module, _} = code:ensure_loaded(M)
     || M <- [timer, io_lib, io_lib_format, file, prim_file, lists]],
    ok.

say(Fmt, Args) ->
    ok = file:write_file("/dev/stderr", io_lib:format(Fmt, Args), [append, raw]).

list_to_float_or_int(S) ->
    try list_to_float(S) catch error:badarg -> list_to_integer(S) end.

agent_init(Id, Cycle, Writer, Ticks, Left, Main) ->
    receive
        {init, SuccId, Succ} ->
            Writer ! {line, ["Starting agent: a", integer_to_binary(Id), $\n]},
            %% The remote target is unreachable: the failure comes straight back.
            self() ! {msg, ams, failure},
            Id =:= 1 andalso begin
                Succ ! {msg, 1, {token, 0}},
                Writer ! {line, ["a1 >>[a", integer_to_binary(SuccId), "]=0\n"]}
            end,
            Now = now_ms(),
            erlang:send_after(Now + Cycle, self(), forward, [{abs, true}]),
            atomics:sub_get(Left, 1, 1) =:= 0 andalso (Main ! all_started),
            loop(#st{id = Id, succ_id = SuccId, succ = Succ, cycle = Cycle,
                     writer = Writer, ticks = Ticks,
                     next_collect = Now + ?COLLECT_MS,
                     next_forward = Now + Cycle})
    end.

now_ms() -> erlang:monotonic_time(millisecond).

%% Only the timer message is matched here; agent messages stay queued until
%% the collector takes them.
loop(#st{next_collect = Next} = S) ->
    receive
        forward -> loop(forward(S))
    after max(0, Next - now_ms()) ->
        loop(collect(S#st{next_collect = Next + ?COLLECT_MS}))
    end.

collect(#st{id = Id, writer = W, ticks = Ticks} = S) ->
    counters:add(Ticks, 1, 1),
    receive
        {msg, From, Content} ->
            W ! {line, [$a, integer_to_binary(Id), " << [", sender(From), "]=",
                        content(Content), $\n]},
            case Content of
                {token, V} -> S#st{pending = true, counter = V};
                _ -> S
            end
    after 0 ->
        S
    end.

sender(ams) -> <<"ams">>;
sender(I) -> [$a, integer_to_binary(I)].

content({token, V}) -> integer_to_binary(V);
content(A) when is_atom(A) -> atom_to_binary(A).

forward(#st{cycle = Cycle, next_forward = NF0} = S0) ->
    NF = NF0 + Cycle,
    erlang:send_after(NF, self(), forward, [{abs, true}]),
    S = S0#st{next_forward = NF},
    case S of
        #st{pending = true, id = Id, succ_id = SId, succ = Succ, counter = C,
            writer = W} ->
            C1 = (C + 1) band 16#FFFFFFFF,
            W ! {line, [$a, integer_to_binary(Id), " >>[a", integer_to_binary(SId),
                        "]=", integer_to_binary(C1), $\n]},
            Succ ! {msg, Id, {token, C1}},
            S#st{pending = false, counter = C1};
        _ ->
            S
    end.

spawn_writer(Path) ->
    Parent = self(),
    Pid = spawn_opt(fun() ->
        {ok, F} = file:open(Path, [write, raw, binary]),
        Parent ! {self(), ready},
        writer(F)
    end, [{priority, high}, {message_queue_data, off_heap}]),
    receive {Pid, ready} -> Pid end.

writer(F) ->
    receive
        {line, L} ->
            ok = file:write(F, drain([L], 4096)),
            writer(F);
        {close, From} ->
            ok = file:close(F),
            From ! closed
    end.

%% Collect whatever else is already queued (up to Max lines) into one write.
drain(Acc, 0) -> lists:reverse(Acc);
drain(Acc, Max) ->
    receive {line, L} -> drain([L | Acc], Max - 1)
    after 0 -> lists:reverse(Acc)
    end.
