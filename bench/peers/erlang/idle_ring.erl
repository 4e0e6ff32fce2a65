%% Idle ring: N mostly sleeping processes, a single token crawling around.
%%
%% One process per agent. Its mailbox is the agent's mailbox; the collector
%% is a receive timeout (every 500 ms) that takes at most one queued message;
%% the forwarder is an erlang:send_after timer. Both are re-armed from when
%% their step ran (the collector's next run is 500 ms after this one, the
%% forwarder's one cycle after this one), so a scheduler that falls behind
%% runs each step once late instead of catching up every missed deadline.
%% A second process per agent would only add a hop between collector and
%% forwarder and double the process count, so one process is both the
%% idiomatic and the fairer choice.
%%
%% The loop's state is in its arguments: the fixed part (ids, successor,
%% writer, counters) is one tuple built once, the token and the collector's
%% due time are immediates. A collector run that finds no message allocates
%% nothing on the heap, so an idle process is not garbage collected and
%% keeps its initial heap.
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

%% What an agent knows that never changes after init.
-record(conf, {id, succ_id, succ, cycle, writer, ticks}).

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
            erlang:send_after(Cycle, self(), forward),
            atomics:sub_get(Left, 1, 1) =:= 0 andalso (Main ! all_started),
            C = #conf{id = Id, succ_id = SuccId, succ = Succ, cycle = Cycle,
                      writer = Writer, ticks = Ticks},
            loop(C, none, now_ms() + ?COLLECT_MS)
    end.

now_ms() -> erlang:monotonic_time(millisecond).

%% Token is none or the value of the token waiting to be forwarded; Due is
%% when the collector runs next. Only the timer message is matched here;
%% agent messages stay queued until the collector takes them.
loop(C, Token, Due) ->
    receive
        forward ->
            erlang:send_after(C#conf.cycle, self(), forward),
            loop(C, forward(C, Token), Due)
    after max(0, Due - now_ms()) ->
        Token1 = collect(C, Token),
        loop(C, Token1, now_ms() + ?COLLECT_MS)
    end.

collect(#conf{id = Id, writer = W, ticks = Ticks}, Token) ->
    counters:add(Ticks, 1, 1),
    receive
        {msg, From, Content} ->
            W ! {line, [$a, integer_to_binary(Id), " << [", sender(From), "]=",
                        content(Content), $\n]},
            case Content of
                {token, V} -> V;
                _ -> Token
            end
    after 0 ->
        Token
    end.

sender(ams) -> <<"ams">>;
sender(I) -> [$a, integer_to_binary(I)].

content({token, V}) -> integer_to_binary(V);
content(A) when is_atom(A) -> atom_to_binary(A).

forward(_, none) -> none;
forward(#conf{id = Id, succ_id = SId, succ = Succ, writer = W}, V) ->
    V1 = (V + 1) band 16#FFFFFFFF,
    W ! {line, [$a, integer_to_binary(Id), " >>[a", integer_to_binary(SId),
                "]=", integer_to_binary(V1), $\n]},
    Succ ! {msg, Id, {token, V1}},
    none.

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
